#!/usr/bin/env bash
# The DNS proxy beside dnsmasq, on loopback: both forward to the same upstream stand-in and both
# refuse the same blocked domains (and every name under them). dnsperf measures, for each:
#   - forwarded throughput at saturation (200 queries outstanding), names that are not blocked, over
#     UDP and over TCP (16 connections, each message behind its length, as RFC 7766 clients send);
#   - the same for blocked names (answered by the forwarder itself);
#   - latency at a fixed rate, less the upstream's own at that rate (the added latency): the mean
#     of every query's latency, and the median, which a busy machine's scheduling stalls move less;
#   - the round trip of one query at a time (no queue to wait in), each server in turn, less the
#     upstream's own: what the forwarding path itself costs, wake-ups included;
#   - resident memory per domain rule: (RSS with the rules - RSS with none) / rules.
# Each figure is the median of ROUNDS runs of DURATION seconds, the two forwarders taking turns.
#
# Our side is bench/dnsproxy_benchd: the real dnsproxy::Proxy asking the enforcer's compiled rules
# (the domains as block rules). The upstream is testing/'s dns_upstream. dnsmasq runs with its cache off (every query goes
# upstream, as ours does), NXDOMAIN for the domains through address=/domain/ lines, and
# --dns-forward-max raised to our cap of 1,000 so that neither drops queries at 200 outstanding.
#
#   bench/dnsproxy_bench.sh                    RULES=1000000 DURATION=10 ROUNDS=3 RATE=10000 PINGS=2000
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

RULES=${RULES:-1000000}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-10000}
PINGS=${PINGS:-2000}
OUTSTANDING=200

scripts/deps
# This benchmark's own tools, installed here rather than by scripts/deps: the tests need neither.
bench_packages=(dnsperf dnsmasq-base)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
dnsmasq_bin=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)

cmake --preset host-release >/dev/null
cmake --build --preset host-release --target dnsproxy_benchd dns_upstream >/dev/null
benchd=$root/build/host-release/bench/dnsproxy_benchd
upstreamd=$root/build/host-release/testing/dns_upstream

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- inputs ---------------------------------------------------------------------------------
echo "== generating $RULES blocked domains" >&2
awk -v n="$RULES" 'BEGIN { for (i = 1; i <= n; i++) printf "site%07d.example\n", i }' >"$work/blocked.txt"
awk '{ printf "address=/%s/\n", $0 }' "$work/blocked.txt" >"$work/dnsmasq-blocked.conf"
: >"$work/none.txt"
: >"$work/dnsmasq-none.conf"
awk 'BEGIN { for (i = 1; i <= 10000; i++) printf "www%05d.allowed.test A\n", i }' >"$work/allowed.queries"
awk -v n="$RULES" 'BEGIN { srand(7); for (i = 1; i <= 10000; i++) printf "www.site%07d.example A\n", 1 + int(rand() * n) }' \
  >"$work/blocked.queries"

# --- servers --------------------------------------------------------------------------------
server_pid=
server_addr=

# Waits until addr answers a query (rules loading can take a while).
wait_ready() {
  local pid=$1 addr=$2
  for _ in $(seq 1 1200); do
    kill -0 "$pid" 2>/dev/null || { echo "bench: server $pid ended early" >&2; cat "$work"/*.err >&2 || true; exit 1; }
    "$benchd" probe "$addr" && return 0
  done
  echo "bench: $addr never answered" >&2
  exit 1
}

start_program() {  # name, program and arguments...
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 1 1200); do
    grep -q '^ready' "$work/$name.out" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/$name.err" >&2; exit 1; }
    sleep 0.1
  done
  server_addr=$(awk '/^ready/ { print $2 }' "$work/$name.out")
  wait_ready "$server_pid" "$server_addr"
}

start_dnsmasq() {  # name, conf file
  local port
  port=$("$benchd" freeport)
  "$dnsmasq_bin" --keep-in-foreground --conf-file="$2" --no-resolv --no-hosts --no-poll --cache-size=0 \
    --dns-forward-max=1000 --server="127.0.0.1#${upstream_addr##*:}" --port="$port" \
    --listen-address=127.0.0.1 --bind-interfaces --pid-file= --log-facility=- \
    >"$work/$1.out" 2>"$work/$1.err" &
  server_pid=$!
  pids+=("$server_pid")
  server_addr=127.0.0.1:$port
  wait_ready "$server_pid" "$server_addr"
}

stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# --- dnsperf --------------------------------------------------------------------------------
# Saturation: prints "qps lost". Further arguments go to dnsperf.
perf_qps() {  # addr, query file, [dnsperf options...]
  local addr=$1 file=$2
  shift 2
  dnsperf -s "${addr%:*}" -p "${addr##*:}" -d "$file" -l "$DURATION" -q "$OUTSTANDING" "$@" 2>&1 |
    awk '/Queries per second:/ { q = $4 } /Queries lost:/ { lost = $3 } END { printf "%.0f %s\n", q, lost }'
}
TCP_CLIENTS=16

# At RATE queries per second: prints "mean_us median_us" of every answered query's latency.
perf_lat() {  # addr, query file
  dnsperf -s "${1%:*}" -p "${1##*:}" -d "$2" -l "$DURATION" -Q "$RATE" -q "$OUTSTANDING" -v 2>/dev/null |
    awk '/^> / { printf "%.1f\n", $NF * 1e6 }' | sort -n |
    awk '{ v[NR] = $1; s += $1 } END { printf "%.1f %.1f\n", s / NR, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== starting the upstream stand-in, the proxy and dnsmasq" >&2
start_program upstream "$upstreamd" 127.0.0.1:0
upstream_addr=$server_addr
start_program proxy "$benchd" proxy 127.0.0.1:0 "$upstream_addr" "$work/blocked.txt"
proxy_pid=$server_pid proxy_addr=$server_addr
start_dnsmasq dnsmasq "$work/dnsmasq-blocked.conf"
dnsmasq_pid=$server_pid dnsmasq_addr=$server_addr

declare -A res
for r in $(seq 1 "$ROUNDS"); do
  echo "== round $r of $ROUNDS" >&2
  for who in proxy dnsmasq; do
    addr_var=${who}_addr
    read -r q lost < <(perf_qps "${!addr_var}" "$work/allowed.queries")
    res[$who.fwd]+="$q "
    res[$who.fwdlost]+="$lost "
    read -r q _ < <(perf_qps "${!addr_var}" "$work/blocked.queries")
    res[$who.blk]+="$q "
    read -r q lost < <(perf_qps "${!addr_var}" "$work/allowed.queries" -m tcp -c "$TCP_CLIENTS")
    res[$who.tcp]+="$q "
    res[$who.tcplost]+="$lost "
  done
  for who in upstream proxy dnsmasq; do
    addr_var=${who}_addr
    read -r mean med < <(perf_lat "${!addr_var}" "$work/allowed.queries")
    res[$who.lat]+="$mean "
    res[$who.med]+="$med "
  done
  while read -r addr mean _; do
    case $addr in
      "$upstream_addr") res[upstream.pp]+="$mean " ;;
      "$proxy_addr") res[proxy.pp]+="$mean " ;;
      "$dnsmasq_addr") res[dnsmasq.pp]+="$mean " ;;
    esac
  done < <("$benchd" pingpong "$PINGS" "$upstream_addr" "$proxy_addr" "$dnsmasq_addr")
  echo "   forwarded qps: ours ${res[proxy.fwd]}| dnsmasq ${res[dnsmasq.fwd]}" >&2
  echo "   forwarded qps over TCP: ours ${res[proxy.tcp]}| dnsmasq ${res[dnsmasq.tcp]}" >&2
  echo "   mean latency us: upstream ${res[upstream.lat]}| ours ${res[proxy.lat]}| dnsmasq ${res[dnsmasq.lat]}" >&2
  echo "   median latency us: upstream ${res[upstream.med]}| ours ${res[proxy.med]}| dnsmasq ${res[dnsmasq.med]}" >&2
done
proxy_rss=$(rss_kb "$proxy_pid")
dnsmasq_rss=$(rss_kb "$dnsmasq_pid")
stop_server "$proxy_pid"
stop_server "$dnsmasq_pid"

echo "== memory without rules" >&2
start_program proxy-none "$benchd" proxy 127.0.0.1:0 "$upstream_addr" "$work/none.txt"
perf_qps "$server_addr" "$work/allowed.queries" >/dev/null
proxy_rss0=$(rss_kb "$server_pid")
stop_server "$server_pid"
start_dnsmasq dnsmasq-none "$work/dnsmasq-none.conf"
perf_qps "$server_addr" "$work/allowed.queries" >/dev/null
dnsmasq_rss0=$(rss_kb "$server_pid")
stop_server "$server_pid"

m() { tr ' ' '\n' <<<"${res[$1]:-}" | grep -v '^$' | median; }
up_lat=$(m upstream.lat)
up_med=$(m upstream.med)
up_pp=$(m upstream.pp)
added() { awk -v a="$1" -v u="$2" 'BEGIN { printf "%.1f", a - u }'; }
echo
echo "DNS forwarding on loopback: $RULES blocked domains, dnsperf ${DURATION} s runs, median of $ROUNDS"
printf '%-46s %14s %14s %8s\n' "" "dnsproxy" "dnsmasq" "ratio"
row() { printf '%-46s %14s %14s %8s\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"; }
row "forwarded qps, $OUTSTANDING outstanding" "$(m proxy.fwd)" "$(m dnsmasq.fwd)"
row "forwarded qps over TCP, $TCP_CLIENTS connections" "$(m proxy.tcp)" "$(m dnsmasq.tcp)"
row "refused (blocked) qps, $OUTSTANDING outstanding" "$(m proxy.blk)" "$(m dnsmasq.blk)"
row "mean latency at $RATE qps, us (upstream $up_lat)" "$(m proxy.lat)" "$(m dnsmasq.lat)"
row "added mean latency at $RATE qps, us" "$(added "$(m proxy.lat)" "$up_lat")" "$(added "$(m dnsmasq.lat)" "$up_lat")"
row "median latency at $RATE qps, us (upstream $up_med)" "$(m proxy.med)" "$(m dnsmasq.med)"
row "added median latency at $RATE qps, us" "$(added "$(m proxy.med)" "$up_med")" "$(added "$(m dnsmasq.med)" "$up_med")"
row "one query at a time, round trip, us (upstream $up_pp)" "$(m proxy.pp)" "$(m dnsmasq.pp)"
row "one query at a time, added round trip, us" "$(added "$(m proxy.pp)" "$up_pp")" "$(added "$(m dnsmasq.pp)" "$up_pp")"
row "resident memory per domain rule, bytes" \
  "$(awk -v a="$proxy_rss" -v b="$proxy_rss0" -v n="$RULES" 'BEGIN { printf "%.1f", (a - b) * 1024 / n }')" \
  "$(awk -v a="$dnsmasq_rss" -v b="$dnsmasq_rss0" -v n="$RULES" 'BEGIN { printf "%.1f", (a - b) * 1024 / n }')"
row "resident memory with the rules, MiB" "$(awk -v a="$proxy_rss" 'BEGIN { printf "%.1f", a / 1024 }')" \
  "$(awk -v a="$dnsmasq_rss" 'BEGIN { printf "%.1f", a / 1024 }')"
echo "queries lost at saturation (per run): dnsproxy ${res[proxy.fwdlost]}| dnsmasq ${res[dnsmasq.fwdlost]}"
echo "queries lost over TCP (per run): dnsproxy ${res[proxy.tcplost]}| dnsmasq ${res[dnsmasq.tcplost]}"
echo "per run, forwarded qps: dnsproxy ${res[proxy.fwd]}| dnsmasq ${res[dnsmasq.fwd]}"
echo "per run, forwarded qps over TCP: dnsproxy ${res[proxy.tcp]}| dnsmasq ${res[dnsmasq.tcp]}"
echo "per run, mean latency us: upstream ${res[upstream.lat]}| dnsproxy ${res[proxy.lat]}| dnsmasq ${res[dnsmasq.lat]}"
echo "per run, median latency us: upstream ${res[upstream.med]}| dnsproxy ${res[proxy.med]}| dnsmasq ${res[dnsmasq.med]}"
echo "per run, one query at a time, mean round trip us: upstream ${res[upstream.pp]:-}| dnsproxy ${res[proxy.pp]:-}| dnsmasq ${res[dnsmasq.pp]:-}"
echo "targets: forwarded qps >= 2 x dnsmasq; added mean latency <= 40 us"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The figures as name=value lines for bench/policy_table, when it asks for them.
if [ -n "${SUMMARY:-}" ]; then
  {
    echo "fwd_ours=$(m proxy.fwd)"
    echo "fwd_dnsmasq=$(m dnsmasq.fwd)"
    echo "tcp_ours=$(m proxy.tcp)"
    echo "tcp_dnsmasq=$(m dnsmasq.tcp)"
    echo "blk_ours=$(m proxy.blk)"
    echo "blk_dnsmasq=$(m dnsmasq.blk)"
    echo "added_ours=$(added "$(m proxy.lat)" "$up_lat")"
    echo "added_dnsmasq=$(added "$(m dnsmasq.lat)" "$up_lat")"
    echo "added_med_ours=$(added "$(m proxy.med)" "$up_med")"
    echo "added_med_dnsmasq=$(added "$(m dnsmasq.med)" "$up_med")"
    echo "added_pp_ours=$(added "$(m proxy.pp)" "$up_pp")"
    echo "added_pp_dnsmasq=$(added "$(m dnsmasq.pp)" "$up_pp")"
    echo "mem_dnsmasq=$(awk -v a="$dnsmasq_rss" -v b="$dnsmasq_rss0" -v n="$RULES" 'BEGIN { printf "%.1f", (a - b) * 1024 / n }')"
    echo "rss_dnsmasq_mb=$(awk -v a="$dnsmasq_rss" 'BEGIN { printf "%.1f", a / 1024 }')"
  } >"$SUMMARY"
fi
