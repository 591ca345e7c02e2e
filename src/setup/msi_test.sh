#!/usr/bin/env bash
# ostrel.msi under Wine, in a prefix of its own, against the development backend on 127.0.0.1:
# a first install without ENROLL_CODE is refused; "msiexec /i ostrel.msi ENROLL_CODE=...
# BACKEND_URL=... /qn" installs the service through the agent's own installer, a code the
# backend refuses stops it, and the package given the right code stages it and the service
# enrolls; the list of programs shows the agent's entry and hides the package's; a repair
# (REINSTALL=ALL) keeps the enrollment; "msiexec /x ... /qn" is refused without the master
# password and with a wrong one (the service keeps running), and with the right one removes the
# service, the entries and both folders; after the agent's own uninstall the package left
# registered is removed without a password.
# Usage: msi_test.sh BUILD/src/setup/ostrel.msi
set -euo pipefail
msi=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/wine-service.sh
. "$root/scripts/wine-service.sh"
work=$(dirname "$msi")/msi-test
start_time=$(date +%s)

for tool in wine wineserver ss msiinfo; do
  command -v "$tool" >/dev/null || { echo "setup_msi: $tool is missing (scripts/deps installs it)"; exit 1; }
done
devbackend=$(wine_devbackend)

rm -rf "$work"
mkdir -p "$work/backend"
backend_log=$work/backend.log
drive_c=$work/wine/prefix/drive_c
install_dir="$drive_c/Program Files/Ostrel"
data_dir=$drive_c/ProgramData/Ostrel
state=$data_dir/agent-state.json
uninstall_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
backend_pid=
passed=0
cleanup() {
  wine_service_stop
  if [ -n "$backend_pid" ]; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  if [ "$passed" = 1 ]; then
    rm -rf "$work"
  else
    echo "setup_msi: kept for a look: $work (backend.log, msi-*.log, the prefix)" >&2
  fi
}
trap cleanup EXIT

say() { printf 'setup_msi [%3ds]: %s\n' "$(($(date +%s) - start_time))" "$*"; }
fail() {
  say "FAIL: $*"
  echo "--- backend log (last 20 lines)"
  tail -n 20 "$backend_log" 2>/dev/null || true
  exit 1
}
state_has() { grep -Eq -- "$1" "$state" 2>/dev/null; }
no_path() { [ ! -e "$1" ]; }
# msiexec with a verbose log of its own ($1 names it); its exit code is the function's.
msiexec_logged() {
  local name=$1
  shift
  win msiexec "$@" /qn /l*v "Z:$work/msi-$name.log" >/dev/null
}
# The package's own entry in the list of programs: the key of its product code.
msi_entry() {
  local keys
  keys=$(win reg query "$uninstall_key")
  sed -n 's/.*\({[0-9A-F-]*}\).*/\1/p' <<<"$keys" | sed -n 1p
}

# The code and the password stay out of Windows Installer's logs: the properties are hidden, and
# so are the command lines of the actions that take them. (Wine's installer logs every property
# whatever the package says, so this is read from the package.)
properties=$(msiinfo export "$msi" Property)
actions=$(msiinfo export "$msi" CustomAction)
grep -q $'^MsiHiddenProperties\tENROLL_CODE;MASTER_PASSWORD' <<<"$properties" ||
  fail "the package does not hide ENROLL_CODE and MASTER_PASSWORD"
for action in AgentInstall AgentUninstall CheckMasterPassword; do
  type=$(awk -F'\t' -v a="$action" '$1 == a { print $2 }' <<<"$actions")
  [ $((type & 8192)) = 8192 ] || fail "the command line of $action is not hidden (type $type)"
done

wine_dns_port_free 60 || fail "UDP port 53535 is in use: the Windows build's DNS proxy listens there"
wine_service_setup "$work"

"$devbackend" serve -dir "$work/backend" >"$backend_log" 2>&1 &
backend_pid=$!
for _ in $(seq 150); do
  grep -q "enrollment code OSL-" "$backend_log" 2>/dev/null && break
  sleep 0.1
done
url=$(cat "$work/backend/url" 2>/dev/null) || fail "the backend did not start"
code=$(sed -n 's/^devbackend: enrollment code //p' "$backend_log")
password=$(sed -n 's/^ *"master_password": "\([^"]*\)".*/\1/p' "$work/backend/devbackend.json")
[ -n "$code" ] && [ -n "$password" ] || fail "the backend gave no code or master password"
say "backend at $url, enrollment code $code"

say "msiexec /i ostrel.msi without ENROLL_CODE: refused"
if msiexec_logged nocode /i "Z:$msi" "BACKEND_URL=$url"; then fail "msiexec /i without a code succeeded"; fi
if win sc query Ostrel >/dev/null; then fail "a refused install registered the service"; fi

say "msiexec /i ostrel.msi ENROLL_CODE=(a wrong one) BACKEND_URL=$url /qn"
msiexec_logged wrongcode /i "Z:$msi" ENROLL_CODE=OSL-0000-0000-0000 "BACKEND_URL=$url" || fail "msiexec /i failed (msi-wrongcode.log)"
[ -f "$install_dir/ostrel.exe" ] && [ -f "$install_dir/ostrel-tray.exe" ] || fail "the programs are not in C:\\Program Files\\Ostrel"
backend_refused() { grep -q "enroll    refused" "$backend_log"; }
wait_until "the backend to refuse the code" 30 backend_refused
wait_until "the service to give up" 30 service_is STOPPED
say "the backend refused the code; the service stopped"

say "msiexec /i ostrel.msi ENROLL_CODE=... BACKEND_URL=$url /qn, the right code"
msiexec_logged install /i "Z:$msi" "ENROLL_CODE=$code" "BACKEND_URL=$url" || fail "msiexec /i failed (msi-install.log)"
wait_until "the service to run" 30 service_is RUNNING
wait_until "the service to enroll" 30 state_has '"auth_token": "[0-9a-f]+"'
state_has "\"backend_url\": \"$url\"" || fail "the state file does not hold the backend URL"
grep -q " enrolled: host " "$backend_log" || fail "the backend saw no enrollment"
say "service Ostrel running and enrolled"
# One entry in the list of programs: the agent's own; the package's is there but hidden.
reg_value "$uninstall_key\\Ostrel" UninstallString >/dev/null || fail "the agent's own entry is missing"
product=$(msi_entry)
[ -n "$product" ] || fail "the package is not registered"
[ "$(reg_value "$uninstall_key\\$product" SystemComponent)" = 0x1 ] || fail "the package's own entry is not hidden"
say "list of programs: \"Ostrel Agent\" shown; the package $product hidden (SystemComponent 1)"

say "msiexec /i ostrel.msi REINSTALL=ALL /qn: a repair keeps the enrollment"
device=$(sed -n 's/^ *"device_id": "\([^"]*\)".*/\1/p' "$state")
msiexec_logged repair /i "Z:$msi" REINSTALL=ALL REINSTALLMODE=vomus || fail "the repair failed (msi-repair.log)"
wait_until "the service to run after the repair" 30 service_is RUNNING
state_has "\"device_id\": \"$device\"" || fail "the repair lost the device's identity"
state_has "\"backend_url\": \"$url\"" || fail "the repair changed the backend URL"
[ "$(grep -c " enrolled: host " "$backend_log")" = 1 ] || fail "the repair enrolled the PC again"

say "msiexec /x without the master password, then with a wrong one: refused"
if msiexec_logged refused /x "Z:$msi"; then fail "msiexec /x without a password succeeded"; fi
# Refused by the package's own condition, before the backend is asked.
grep -q "master    dev-" "$backend_log" && fail "the backend was asked without a password"
if msiexec_logged wrong /x "Z:$msi" MASTER_PASSWORD=not-the-password; then fail "msiexec /x with a wrong password succeeded"; fi
service_is RUNNING || fail "a refused removal stopped the service"
[ -f "$install_dir/ostrel.exe" ] || fail "a refused removal took the agent away"
state_has '"auth_token"' || fail "a refused removal took the state away"
reg_key_exists "$uninstall_key\\$product" || fail "a refused removal unregistered the package"
grep -q "master    dev-[0-9a-f]*: password for uninstall refused" "$backend_log" ||
  fail "the backend did not refuse the wrong password"

say "msiexec /x MASTER_PASSWORD=... /qn"
msiexec_logged remove /x "Z:$msi" "MASTER_PASSWORD=$password" || fail "msiexec /x with the master password failed (msi-remove.log)"
if win sc query Ostrel >/dev/null; then fail "the service is still there"; fi
if reg_key_exists "$uninstall_key\\Ostrel"; then fail "the agent's entry is still in the list of programs"; fi
if reg_key_exists "$uninstall_key\\$product"; then fail "the package is still registered"; fi
wait_until "the installation folder to go" 30 no_path "$install_dir"
no_path "$data_dir" || fail "the data folder is still there"
say "service, entries and folders removed"

# Removed through its own entry in the list of programs (the agent's uninstall, behind the
# password), the agent leaves the package registered; its removal then has nothing to ask.
code=$("$devbackend" code -dir "$work/backend")
say "installed again with a new code; removed through the agent's own entry; msiexec /x /qn"
msiexec_logged again /i "Z:$msi" "ENROLL_CODE=$code" "BACKEND_URL=$url" || fail "msiexec /i failed (msi-again.log)"
wait_until "the service to enroll again" 30 state_has '"auth_token": "[0-9a-f]+"'
out=$(win "C:\\Program Files\\Ostrel\\ostrel.exe" uninstall -password "$password") || fail "the agent's uninstall failed: $out"
product=$(msi_entry)
[ -n "$product" ] || fail "the package was unregistered by the agent's own uninstall"
msiexec_logged stale /x "Z:$msi" || fail "removing the package left behind failed (msi-stale.log)"
if reg_key_exists "$uninstall_key\\$product"; then fail "the package left behind is still registered"; fi
say "the package left behind removed without a password"

passed=1
say "passed"
