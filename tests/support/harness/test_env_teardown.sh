#!/usr/bin/env bash
# scripts/test-env leaves nothing running, neither when its command ends with processes still in
# the background nor when it is stopped mid-command: not the command's own children, not a
# daemon that moved to a session of its own, not the bus.
# test_env_teardown.sh PATH/TO/test-env
set -euo pipefail
test_env=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "test_env_teardown: $*" >&2
  exit 1
}

# Writes the shell's pid, a background child's, a setsid daemon's and the bus daemon's, then
# does what $2 says: "leave" ends at once, "wait" waits for its children.
inner='
  out=$1
  sleep 1000 </dev/null >/dev/null 2>&1 &
  child=$!
  setsid sleep 1000 </dev/null >/dev/null 2>&1 &
  daemon=$!
  bus=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.DBus | awk "/uint32/ {print \$2}")
  echo "$$ $child $daemon $bus" >"$out.tmp"
  mv "$out.tmp" "$out"
  [ "$2" = wait ] && wait
  exit 0'

# Waits (event-driven: tail follows the pid) for each pid to end; fails naming those that stay.
expect_gone() {  # what, pids...
  local what=$1 pid left=()
  shift
  for pid in "$@"; do
    timeout 60 tail --pid="$pid" -f /dev/null || left+=("$pid")
  done
  [ ${#left[@]} -eq 0 ] || fail "$what: still running: $(ps -o pid=,args= -p "${left[@]}" || true)"
}

# The command ends and leaves its background processes behind.
"$test_env" bash -c "$inner" inner "$work/left" leave || fail "test-env failed"
read -r -a pids <"$work/left"
[ ${#pids[@]} -eq 4 ] || fail "the command did not report its processes: ${pids[*]}"
expect_gone "after the command ended" "${pids[@]}"

# test-env is stopped while the command waits on its children.
"$test_env" bash -c "$inner" inner "$work/stopped" wait &
env_pid=$!
for _ in $(seq 1 1200); do
  [ -s "$work/stopped" ] && break
  kill -0 "$env_pid" 2>/dev/null || fail "test-env ended early"
  sleep 0.05
done
read -r -a pids <"$work/stopped"
[ ${#pids[@]} -eq 4 ] || fail "the command did not report its processes: ${pids[*]}"
kill -TERM "$env_pid"
rc=0
wait "$env_pid" || rc=$?
[ $rc -ne 0 ] || fail "a stopped test-env reported success"
expect_gone "after test-env was stopped" "${pids[@]}"
echo "test_env_teardown: nothing left running"
