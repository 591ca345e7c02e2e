# Sourced by scripts/e2e-wine and scripts/demo: ostrel.exe as a service in a Wine prefix of its
# own. Needs $root (the checkout) set by the caller.
#
# Wine differs from Windows where a service meets it, and these helpers go around that:
# - a service's %ProgramData% is C:\users\Public (a console's is C:\ProgramData), so the service
#   would look for its state where install did not put it: C:\users\Public\Ostrel is linked to
#   C:\ProgramData\Ostrel;
# - services live only as long as the prefix's wineserver: it is kept up (-p) until
#   wine_service_stop;
# - Wine's own processes (the service manager, and so every service) keep the Unix output of the
#   program that started the session: it is started with output of its own, so that no later
#   command whose output is read is held open by them.

# Makes a fresh prefix in $1/wine and starts its session; the session's own output goes to
# $1/wine-session.log.
wine_service_setup() {
  local work=$1
  export OSTREL_WINE_HOME=$work/wine
  export WINEPREFIX=$OSTREL_WINE_HOME/prefix HOME=$OSTREL_WINE_HOME WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
  rm -rf "$OSTREL_WINE_HOME"
  "$root/scripts/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || true  # makes the prefix
  ln -s ../../ProgramData/Ostrel "$WINEPREFIX/drive_c/users/Public/Ostrel"
  wine_service_session "$work"
}

# Starts the prefix's session (as a boot would: services set to start automatically start) and
# keeps its wineserver up.
wine_service_session() {
  wineserver -w  # -p refuses while an earlier wineserver is still ending
  wineserver -p
  "$root/scripts/wine-run" cmd /c exit >>"$1/wine-session.log" 2>&1 </dev/null || true
}

# Ends every process of the prefix (the service, test programs) with its wineserver.
wine_service_stop() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
}

# The Windows build's DNS proxy always listens on UDP 127.0.0.1:53535. Waits up to $1 seconds
# for the port to be free; fails when it is not.
wine_dns_port_free() {
  local i
  for ((i = 0; i < ${1:-0}; i++)); do
    ss -Hlun 'sport = :53535' | grep -q . || return 0
    sleep 1
  done
  ! ss -Hlun 'sport = :53535' | grep -q .
}

# Prints the development backend's path. It is a host program: the host build's (scripts/test
# builds it first), else a release build of it alone, made here.
wine_devbackend() {
  local c
  if [ -n "${OSTREL_DEVBACKEND:-}" ]; then
    echo "$OSTREL_DEVBACKEND"
    return
  fi
  for c in "$root/build/host/tools/devbackend/devbackend" "$root/build/host-release/tools/devbackend/devbackend"; do
    if [ -x "$c" ]; then
      echo "$c"
      return
    fi
  done
  (cd "$root" && cmake --preset host-release >/dev/null && cmake --build --preset host-release --target devbackend >/dev/null)
  echo "$root/build/host-release/tools/devbackend/devbackend"
}

# Runs a Windows program in the prefix; its output (both streams) without carriage returns.
# Polls a command until it succeeds; after the deadline calls the caller's fail with what was
# awaited.
wait_until() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$(($(date +%s) + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$deadline" ] && fail "$what: not within ${seconds}s"
    sleep 0.5
  done
}

win() { timeout 120 "$root/scripts/wine-run" "$@" 2>&1 | tr -d '\r'; }
# Starts a Windows program and returns at once, without a pipe it could hold open.
win_start() { "$root/scripts/wine-run" start /unix "$@" >/dev/null 2>&1 </dev/null; }

sc_query() { win sc query Ostrel; }
service_state() { sc_query | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
service_exit_code() { sc_query | sed -n 's/^ *WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p'; }
service_is() { [ "$(service_state)" = "$1" ]; }

# The data of one registry value ("" for the key's default) as "reg query" shows it; fails when
# the value is absent.
reg_value() {
  local out
  if [ -z "$2" ]; then out=$(win reg query "$1" /ve) || return 1; else out=$(win reg query "$1" /v "$2") || return 1; fi
  printf '%s\n' "$out" | sed -n 's/^    [^ ].*    REG_[A-Z_]*    \(.*\)$/\1/p' | head -n 1
}
# One value as "reg export" writes it ("name"=data): exact where "reg query" shows the console's
# code page. $3 is a scratch file.
reg_exported() {
  win reg export "$1" "Z:$3" /y >/dev/null || return 1
  iconv -f UTF-16 -t UTF-8 "$3" | tr -d '\r' | grep -F -- "\"$2\"=" | head -n 1
}
reg_key_exists() { win reg query "$1" >/dev/null; }

# dig's answer from the agent's DNS proxy (on port $2, default 53535; further dig options after it).
dns_ask() {
  local name=$1 port=${2:-53535}
  shift $(($# < 2 ? $# : 2))
  dig @127.0.0.1 -p "$port" +time=2 +tries=1 "$@" "$name" 2>&1
}
# A refusal is the proxy's own answer: NXDOMAIN with no record in any section (dig's EDNS record
# is not counted back), so it cannot be an upstream's NXDOMAIN. Same arguments as dns_ask.
dns_refused() {
  local out
  out=$(dns_ask "$@")
  grep -q 'status: NXDOMAIN' <<<"$out" &&
    grep -q 'flags: qr rd ra; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0' <<<"$out"
}
