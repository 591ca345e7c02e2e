#!/usr/bin/env bash
# The setup wizard as a parent meets it, under Wine on an X display of its own (Xvfb), against the
# development backend on 127.0.0.1: setup_screens.exe drives the real ostrel-setup.exe (the code
# typed, the "Advanced" link opened and the backend's URL put in its field, the buttons clicked)
# and this script takes a screenshot of each screen: the code entry, the progress (held there by
# pausing the backend), a wrong code's error, the outcome, and the repair offered on a later
# run (a run after the wrong code asks for a code again, for the same backend). After the right code the service runs and the state file holds the device's identity; a
# repair keeps it.
# Usage: setup_screens_test.sh BUILD/src/setup/setup_screens.exe BUILD/src/setup/ostrel-setup.exe OUTDIR
# Exit 77 (a skip) only when no X server can run here; every wait is bounded.
set -euo pipefail
driver=$1
setup=$2
out=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/wine-service.sh
. "$root/scripts/wine-service.sh"
# shellcheck source=scripts/xvfb.sh
. "$root/scripts/xvfb.sh"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(cd "$(dirname "$driver")" && pwd)/setup-screens
start_time=$(date +%s)

command -v Xvfb >/dev/null || { echo "setup_screens: no Xvfb: skipped"; exit 77; }
for tool in import wine wineserver ss; do
  command -v "$tool" >/dev/null || { echo "setup_screens: $tool is missing (scripts/deps installs it)"; exit 1; }
done
# ImageMagick's own convert, not a stand-in of the same name earlier on the path.
convert=$(command -v convert-im6.q16 || command -v convert)
devbackend=$(wine_devbackend)

rm -rf "$work"
mkdir -p "$work/backend"
backend_log=$work/backend.log
state=$work/wine/prefix/drive_c/ProgramData/Ostrel/agent-state.json
backend_pid=
dpid=
passed=0
cleanup() {
  [ -n "$dpid" ] && kill "$dpid" 2>/dev/null || true
  wine_service_stop
  if [ -n "$backend_pid" ]; then
    kill -CONT "$backend_pid" 2>/dev/null || true
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  xvfb_stop
  if [ "$passed" = 1 ]; then
    rm -rf "$work"
  else
    echo "setup_screens: kept for a look: $work (backend.log, the prefix)" >&2
  fi
}
trap cleanup EXIT

say() { printf 'setup_screens [%3ds]: %s\n' "$(($(date +%s) - start_time))" "$*"; }
fail() {
  say "FAIL: $*"
  echo "--- backend log (last 20 lines)"
  tail -n 20 "$backend_log" 2>/dev/null || true
  echo "--- state file"
  cat "$state" 2>/dev/null || echo "(none)"
  exit 1
}

if ! xvfb_start; then
  echo "setup_screens: Xvfb cannot run here: skipped"
  exit 77
fi
wine_dns_port_free 60 || fail "UDP port 53535 is in use: the Windows build's DNS proxy listens there"
# The prefix's session sees this display from its start.
wine_service_setup "$work"
wine_unmanaged_windows "$root/scripts/wine-run" kept
say "a Wine prefix of its own on display $DISPLAY"

"$devbackend" serve -dir "$work/backend" >"$backend_log" 2>&1 &
backend_pid=$!
for _ in $(seq 150); do
  grep -q "enrollment code OSL-" "$backend_log" 2>/dev/null && break
  sleep 0.1
done
url=$(cat "$work/backend/url" 2>/dev/null) || fail "the backend did not start"
code=$(sed -n 's/^devbackend: enrollment code //p' "$backend_log")
say "backend at $url, enrollment code $code"

coproc DRIVER { timeout 300 "$root/scripts/wine-run" "$driver" "Z:$setup" 2>&1; }
dpid=$DRIVER_PID
exec 4>&"${DRIVER[1]}" 5<&"${DRIVER[0]}"

# Sends one command to the driver and waits for its answer (Wine's chatter is passed over);
# the answer is left in $answer.
answer=
ask() {
  local line
  echo "$1" >&4
  while IFS= read -r -t "${2:-150}" -u 5 line; do
    line=${line%$'\r'}
    case $line in
      FAIL:*) fail "driver: ${line#FAIL: }" ;;
      ok* | at* | gone* | value*)
        answer=$line
        say "$line"
        return 0
        ;;
    esac
  done
  fail "no answer to \"$1\""
}

# A screenshot of the wizard's window alone, from the last "at X Y W H" answer.
shot() {
  read -r _ x y w h _ <<<"$answer"
  sleep 0.5  # the last repaint
  import -display "$DISPLAY" -window root "$work/screen.png"
  "$convert" "$work/screen.png" -crop "${w}x${h}+${x}+${y}" +repage "$out/$1"
  say "screenshot $out/$1"
}

state_has() { grep -Eq -- "$1" "$state" 2>/dev/null; }

ask run
ask "wait Protect this PC with Ostrel"
ask "set code OSL-0000-0000-0000"
ask "click advanced"
ask "set url $url"
ask "wait Protect this PC with Ostrel"
shot setup-code.png

# The backend is paused: the service cannot enroll, and the wizard stays on its progress screen.
kill -STOP "$backend_pid"
ask "click primary"
ask "wait Installing Ostrel | Connecting this PC"
shot setup-progress.png
service_is RUNNING || fail "the service is not running while the wizard waits for it"
state_has '"auth_token"' && fail "the state holds a token before the backend has answered"
kill -CONT "$backend_pid"

# The backend refuses the code: the service gives up and stops; the wizard says so.
ask "wait The enrollment code was not accepted"
shot setup-error.png
grep -q "enroll    refused" "$backend_log" || fail "the backend did not refuse the wrong code"
service_is STOPPED || fail "the service did not stop after the refusal"
state_has '"auth_token"' && fail "a refused code left a token in the state"

# Run again on this PC (installed, not enrolled): the code is asked again, for the backend chosen.
ask "click secondary"
ask gone
ask run
ask "wait Protect this PC with Ostrel"
ask "get url"
[ "$answer" = "value $url" ] || fail "the backend's URL was not kept: $answer"

# The right code this time.
ask "set code $code"
ask "click primary"
ask "wait Installed — this PC is now protected"
shot setup-done.png
service_is RUNNING || fail "the service is not running after the install"
grep -q " enrolled: host " "$backend_log" || fail "the backend saw no enrollment"
device=$(sed -n 's/.* enroll    \(dev-[0-9a-f]*\) enrolled.*/\1/p' "$backend_log" | head -n 1)
state_has "\"device_id\": \"$device\"" || fail "the state file does not hold device $device"
state_has '"auth_token": "[0-9a-f]+"' || fail "the state file holds no bearer token"
state_has '"enroll_token"' && fail "the state file still holds the enrollment code"
reg_key_exists 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Ostrel' || fail "no entry in the list of programs"
[ -f "$work/wine/prefix/drive_c/Program Files/Ostrel/ostrel-tray.exe" ] || fail "the tray was not installed"
cmp -s "$(dirname "$setup")/../cmd/ostrel/ostrel.exe" "$work/wine/prefix/drive_c/Program Files/Ostrel/ostrel.exe" ||
  fail "the installed ostrel.exe is not the one the setup program carries"
if ls -d "$work/wine/prefix/drive_c/Program Files/Ostrel"/setup-* >/dev/null 2>&1; then
  fail "the payload folder was left behind"
fi
say "service Ostrel running, enrolled as $device"
ask "click primary"
ask gone

# Run again: a repair is offered, and keeps the enrollment.
ask run
ask "wait Ostrel is already installed"
shot setup-repair.png
ask "click primary"
ask "wait Installed — this PC is now protected"
state_has "\"device_id\": \"$device\"" || fail "the repair lost the device's identity"
[ "$(grep -c " enrolled: host " "$backend_log")" = 1 ] || fail "the repair enrolled the PC again"
service_is RUNNING || fail "the service is not running after the repair"
ask "click primary"
ask gone
ask quit

passed=1
say "passed; screenshots in $out"
