#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it the way a Debian 12 desktop takes
# it: its metadata and files, that apt can satisfy its dependencies on this machine, and that the
# packaged executable, unpacked, starts a session up to "setup.done" and ends with code 0 when
# the session ends. Needs an X display (run inside scripts/test-env, as ctest is).
# Debian's own checks run on it too: lintian with no error or warning and none of its hardening
# tags (shown with --pedantic and -I: stack protector, fortified functions, read-only relocations,
# immediate binding, PIE), and desktop-file-validate on the packaged desktop entry and on the
# login entry the agent writes (made by WRITE_AUTOSTART_ENTRY, a program that writes it the way
# the agent does). The packaged executable must not hold the path of the source or build folder:
# its source locations (a fatal report's "PANIC at src/app/run.cpp:…") read src/….
# check_deb.sh BUILD_DIR APP_ID WRITE_AUTOSTART_ENTRY SOURCE_DIR
set -euo pipefail
build=$1
app_id=$2
write_autostart_entry=$3
source_dir=$4
work=$(mktemp -d)
agent=
cleanup() {
  if [ -n "$agent" ]; then kill -KILL "$agent" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "check_deb: $*" >&2
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = pelmitrax-desktop-agent ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "architecture $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
# What the executable links (found by dpkg-shlibdeps) and what it only meets at run time.
for needed in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libcurl4 libsqlite3-0 \
  libxss1 libxtst6 libayatana-appindicator3-1 default-dbus-session-bus; do
  [[ ",$depends," == *[\ ,]"$needed"[\ ,\(]* ]] || fail "Depends lacks $needed: $depends"
done

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/pelmitrax-desktop-agent ./usr/share/applications/"$app_id".desktop \
  ./usr/share/doc/pelmitrax-desktop-agent/copyright \
  ./usr/share/doc/pelmitrax-desktop-agent/changelog.gz \
  ./usr/share/man/man1/pelmitrax-desktop-agent.1.gz \
  ./usr/share/icons/hicolor/32x32/apps/"$app_id".png \
  ./usr/share/icons/hicolor/128x128/apps/"$app_id".png \
  ./usr/share/icons/hicolor/256x256/apps/"$app_id".png \
  ./usr/share/icons/hicolor/scalable/apps/"$app_id".svg; do
  grep -qxF "$path" <<<"$listing" || fail "not in the package: $path"
done

# Lintian as Debian runs it on an upload: any error or warning fails (informational tags and
# the overridden ones do not), and so does any hardening tag, which lintian shows only at the
# informational and pedantic levels.
lintian --fail-on error,warning --pedantic --display-info --tag-display-limit 0 "$deb" \
  >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
if grep -E '^[A-Z]: [^ ]+: hardening-' "$work/lintian.log" >"$work/hardening.log"; then
  fail "lintian hardening tags: $(cat "$work/hardening.log")"
fi

dpkg-deb -x "$deb" "$work/root"
# No path of the machine that built it; source locations relative to the source folder.
strings -a "$work/root/usr/bin/pelmitrax-desktop-agent" >"$work/strings.txt"
for dir in "$(realpath "$source_dir")" "$(realpath "$build")"; do
  if grep -F "$dir" "$work/strings.txt" >"$work/paths.log"; then
    fail "the executable holds the build machine's path $dir: $(head -n 5 "$work/paths.log")"
  fi
done
grep -qx 'src/app/run\.cpp' "$work/strings.txt" ||
  fail "the executable names no source file as src/app/run.cpp"

# Debian 12's validator on the installed desktop entry and on a login entry as the agent writes it.
desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop" >"$work/desktop.log" 2>&1 ||
  fail "desktop-file-validate, desktop entry: $(cat "$work/desktop.log")"
mkdir -p "$work/entry-home"
entry=$(env HOME="$work/entry-home" XDG_CONFIG_HOME="$work/entry-home/.config" \
  "$write_autostart_entry") || fail "the login entry was not written: $entry"
[ -f "$entry" ] || fail "no login entry at $entry"
desktop-file-validate "$entry" >"$work/autostart.log" 2>&1 ||
  fail "desktop-file-validate, login entry: $(cat "$work/autostart.log")$(printf '\n')$(cat "$entry")"

# apt resolves the package's dependencies against this machine's without installing anything.
apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  fail "apt cannot install the package: $(cat "$work/apt.log")"
grep -q '^Inst pelmitrax-desktop-agent ' "$work/apt.log" || fail "apt would not install it: $(cat "$work/apt.log")"

# The packaged (stripped) executable starts on its own bus from an empty home.
mkdir -p "$work/home"
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u PELMITRAX_TEST_AUTOMATION HOME="$work/home" \
  dbus-run-session -- "$work/root/usr/bin/pelmitrax-desktop-agent" --minimised \
  >"$work/agent.log" 2>&1 &
agent=$!
log=$work/home/.local/share/logs/startup.log
for _ in $(seq 300); do
  if [ -f "$log" ] && grep -q ' setup.done$' "$log"; then break; fi
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
[ -f "$log" ] && grep -q ' setup.done$' "$log" ||
  fail "the packaged agent did not reach setup.done: $(cat "$work/agent.log")"
# dbus-run-session passes the signal's end on as its own exit status; the agent ends a session
# the way the tray's quit does.
pkill -TERM -P "$agent" -x pelmitrax-deskt || true
rc=0
wait "$agent" || rc=$?
agent=
[ $rc -eq 0 ] || fail "the packaged agent ended with $rc: $(cat "$work/agent.log")"
echo "check_deb: $(basename "$deb") builds, passes lintian and the entry checks, resolves and starts"
