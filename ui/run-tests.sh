#!/bin/sh
# Runs the page's component tests; installs the locked dependencies first on a fresh checkout.
set -e
cd "$(dirname "$0")"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
exec npm test
