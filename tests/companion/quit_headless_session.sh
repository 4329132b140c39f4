#!/usr/bin/env bash
# --quit when the companion's window cannot be seen: under Wine, a prefix whose session was
# started without a display (wineboot -i with DISPLAY unset) hides the windows of a companion
# started later with a display from the other processes. --quit must still end it, through the
# pipe and the quit signal. The prefix is this test's own, made afresh each run (the hiding shows
# reliably only in a fresh session) and removed at the end.
#   quit_headless_session.sh BUILD_DIR
set -u
BUILD="$1"
BIN="$BUILD/bin"
export WINEPREFIX="$BUILD/headless-wineprefix"
export WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
: "${DISPLAY:?the test needs a display (./tarven test provides one)}"
STORE="$BUILD/headless-store"

COMPANION_PID=""
finish() {
  [ -n "$COMPANION_PID" ] && kill "$COMPANION_PID" 2>/dev/null
  # Our own prefix only.
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$WINEPREFIX" "$STORE"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1
rm -rf "$WINEPREFIX" "$STORE"
mkdir -p "$STORE/bucket"
env -u DISPLAY wineboot -i >/dev/null 2>&1 || fail "wineboot -i without a display"

wine "$BIN/TarvenCompanion.exe" --store "Z:$STORE" --settings "Z:$STORE/companion.ini" --hidden >/dev/null 2>&1 &
COMPANION_PID=$!
wine "$BIN/e2e_probe.exe" wait-pipe || fail "the companion did not start serving"

start=$(date +%s%N)
wine "$BIN/TarvenCompanion.exe" --quit
rc=$?
[ "$rc" -eq 0 ] || fail "--quit ended with $rc"
# --quit waits for the companion's process to end; the wine launcher of it follows.
for _ in $(seq 1 100); do kill -0 "$COMPANION_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$COMPANION_PID" 2>/dev/null && fail "the companion still runs after --quit"
COMPANION_PID=""
echo "--quit ended the companion in $(( ($(date +%s%N) - start) / 1000000 )) ms (including both Wine process starts)"
