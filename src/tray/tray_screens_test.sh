#!/usr/bin/env bash
# The tray as a child sees it: tray_screens.exe serves the service's pipe and starts the real
# ostrel-tray.exe, both under Wine on an X display of their own (Xvfb); this script takes a
# screenshot of the lock screen, one of its choice of minutes, one after the child asked for more
# time, one of the toast's balloon and one of the status window, and checks the screen's colours.
# Usage: tray_screens_test.sh BUILD/src/tray/tray_screens.exe OUTDIR
# Exit 77 (a skip) only when no X server can run here; every wait is bounded.
set -euo pipefail
exe=$1
out=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mkdir -p "$out"

command -v Xvfb >/dev/null || { echo "tray_screens: no Xvfb: skipped"; exit 77; }
for tool in import wine; do
  command -v "$tool" >/dev/null || { echo "tray_screens: $tool is missing (scripts/deps installs it)"; exit 1; }
done
# ImageMagick's own convert, not a stand-in of the same name earlier on the path.
convert=$(command -v convert-im6.q16 || command -v convert)

# A Wine home of this test's own: its wineserver, desktop and pipe namespace are nobody else's.
export OSTREL_WINE_HOME
OSTREL_WINE_HOME="$(cd "$(dirname "$exe")" && pwd)/wine-screens"
mkdir -p "$OSTREL_WINE_HOME"
prefix="$OSTREL_WINE_HOME/prefix"

tpid=
# shellcheck source=scripts/xvfb.sh
. "$root/scripts/xvfb.sh"
cleanup() {
  [ -n "$tpid" ] && kill "$tpid" 2>/dev/null || true
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  xvfb_stop
}
trap cleanup EXIT

if ! xvfb_start; then
  echo "tray_screens: Xvfb cannot run here: skipped"
  exit 77
fi
wine_unmanaged_windows "$root/scripts/wine-run"

# The share of the screen in the lock screen's colour, 0 to 1.
lock_share() {
  "$convert" "$1" -alpha off -fuzz 4% -fill white +opaque '#1F3A5F' -fill black -opaque '#1F3A5F' \
    -colorspace gray -format '%[fx:1-mean]' info:
}

coproc TRAY { timeout 300 "$root/scripts/wine-run" "$exe" 2>&1; }
tpid=$TRAY_PID
# Copies that outlive the coprocess's own descriptors.
exec 4>&"${TRAY[1]}" 5<&"${TRAY[0]}"

# The next line of tray_screens that is not Wine's chatter; fails after the time given.
expect() {
  local want=$1 wait=$2 line
  while IFS= read -r -t "$wait" -u 5 line; do
    line=${line%$'\r'}
    echo "tray_screens: $line"
    case $line in
      FAIL:*) exit 1 ;;
      "$want"*) return 0 ;;
    esac
  done
  echo "tray_screens: no \"$want\" within ${wait} s"
  exit 1
}

expect "hello:" 180
expect "locked" 60
import -display "$DISPLAY" -window root "$out/tray-lock.png"
share=$(lock_share "$out/tray-lock.png")
echo "tray_screens: lock screen: $share of the screen in its colour"
awk -v s="$share" 'BEGIN { exit !(s >= 0.9) }' || { echo "tray_screens: FAIL: the lock screen does not cover the screen"; exit 1; }
echo next >&4

expect "choosing" 60
import -display "$DISPLAY" -window root "$out/tray-ask-choice.png"
echo next >&4

expect "asked" 60
import -display "$DISPLAY" -window root "$out/tray-asked.png"
share=$(lock_share "$out/tray-asked.png")
echo "tray_screens: after the request: $share of the screen in the lock's colour"
awk -v s="$share" 'BEGIN { exit !(s >= 0.9) }' || { echo "tray_screens: FAIL: the lock screen does not cover the screen"; exit 1; }
echo next >&4

expect "toast" 60
import -display "$DISPLAY" -window root "$out/tray-toast.png"
share=$(lock_share "$out/tray-toast.png")
echo "tray_screens: after the unlock: $share of the screen in the lock's colour"
awk -v s="$share" 'BEGIN { exit !(s <= 0.05) }' || { echo "tray_screens: FAIL: the lock screen stayed"; exit 1; }
echo next >&4

expect "status" 60
import -display "$DISPLAY" -window root "$out/tray-status.png"
echo next >&4

expect "closed" 60
expect "session ended" 90
echo "tray_screens: screenshots in $out"
