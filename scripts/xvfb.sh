# Sourced by scripts/wine-run-xvfb and the tests that take screenshots under Wine: an X display
# of their own (Xvfb) for Wine's windows.

# Starts Xvfb on a display number it picks itself (so parallel runs never collide), sets DISPLAY
# and xvfb_pid. Fails when no X server can run here.
xvfb_start() {
  local numfile i
  numfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$numfile" 2>/dev/null &
  xvfb_pid=$!
  for i in $(seq 100); do
    [ -s "$numfile" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$numfile" ]; then
    rm -f "$numfile"
    xvfb_stop
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$numfile")"
  rm -f "$numfile"
}

xvfb_stop() {
  if [ -n "${xvfb_pid:-}" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}

# Without a window manager, Wine waits 2 s for every managed window it hides; windows it does not
# hand to a window manager are hidden at once. $1: the wine-run program; the prefix is
# $OSTREL_WINE_HOME's, which must be set. The setting is written through when the prefix's
# wineserver ends; with $2 "kept" (a wineserver kept up, as for services) it is not waited for:
# the programs started later read it from the running server.
wine_unmanaged_windows() {
  if [ ! -f "$OSTREL_WINE_HOME/unmanaged-windows" ]; then
    timeout 120 "$1" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
    [ "${2:-}" = kept ] || timeout 60 env WINEPREFIX="$OSTREL_WINE_HOME/prefix" wineserver -w 2>/dev/null || true
    touch "$OSTREL_WINE_HOME/unmanaged-windows"
  fi
}
