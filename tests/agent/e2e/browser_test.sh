#!/usr/bin/env bash
# The browser end-to-end test: makes a scratch home with an NSS database and settings, lets the
# agent install its certificates there (as an installer session, into a vault folder that only
# root writes), starts the agent, and runs a test script (browser_test.js unless one is named)
# with Chromium. The script gets AGENT_PORT, PAGE_PORT, BROWSER_HOME, DIALOG_LOG and the test
# services' environment (CUPS_SERVER, VLMR_CUPS_CAPTURE_DIR) that the agent runs with too.
# With "fresh" the home is a fresh account's: no NSS database at all (Chromium never started)
# and no vault; the agent's first start installs the certificates and must make the database
# Chromium then opens.
# Usage: browser_test.sh VLMR4 WORK_FOLDER AGENT_PORT PAGE_PORT [fresh] [SCRIPT.js]
set -euo pipefail
vlmr4=$(realpath "$1") work=$(realpath -m "$2") agent_port=$3 page_port=$4
here=$(cd "$(dirname "$0")" && pwd)
fresh= script=$here/browser_test.js
for option in "${@:5}"; do
  case $option in
    fresh) fresh=1 ;;
    *.js) script=$(realpath "$option") ;;
    *) echo "unknown option $option" >&2; exit 2 ;;
  esac
done
playwright_version=1.66.0

# playwright-core drives the system's Chromium; it downloads no browser.
node_dir="$work/node"
if [[ ! -f "$node_dir/node_modules/playwright-core/package.json" ]] ||
   ! grep -q "\"version\": \"$playwright_version\"" "$node_dir/node_modules/playwright-core/package.json"; then
  mkdir -p "$node_dir"
  npm install --prefix "$node_dir" --no-audit --no-fund --no-save "playwright-core@$playwright_version" >/dev/null
fi

run=$(mktemp -d /tmp/vlmr-e2e.XXXXXX)
chmod 0755 "$run"
agent_pid=
cleanup() {
  local rc=$?
  if [[ -n "$agent_pid" ]]; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
  exit $rc
}
trap cleanup EXIT

home="$run/home"
mkdir -p "$home/.zentrovar/vlmr" "$run/vault"
if [[ -z $fresh ]]; then
  mkdir -p "$home/.pki/nssdb"
  certutil -N -d "sql:$home/.pki/nssdb" --empty-password
fi
cat >"$home/.zentrovar/vlmr/vlmr.config" <<CONFIG
<?xml version="1.0"?>
<CONFIG Port="$agent_port" VaultFileName="$run/vault/vault.db" />
CONFIG
printf 'localhost:%s\n' "$page_port" >"$home/.zentrovar/vlmr/allow_list"
printf '127.0.0.1:%s\n' "$page_port" >"$home/.zentrovar/vlmr/block_list"
# SANE's "test" backend alone, so the scanner list is known.
mkdir -p "$run/sane"
echo test >"$run/sane/dll.conf"

# The agent's temporary files and job folders stay inside the run.
mkdir -p "$run/tmp"
agent_env=(env -u DISPLAY -u TEMP -u TMP USER=tester HOME="$home" QT_QPA_PLATFORM=offscreen
  VLMR_DIALOG_LOG="$run/dialogs.log" SANE_CONFIG_DIR="$run/sane" TMPDIR="$run/tmp")
if [[ -z $fresh ]]; then
  "${agent_env[@]}" INSTALL_PKG_SESSION_ID=browser-test "$vlmr4" -c 2>"$run/install.err"
  "${agent_env[@]}" "$vlmr4" --debug 2>"$run/agent.err" &
else
  # The first start finds no vault and installs the certificates (an installer session: no
  # elevation) before it serves.
  "${agent_env[@]}" INSTALL_PKG_SESSION_ID=browser-test "$vlmr4" --debug 2>"$run/agent.err" &
fi
agent_pid=$!
# Up to 90 s: the agent waits while the port still shows sockets of an earlier run (TIME_WAIT).
for _ in $(seq 900); do
  (exec 3<>"/dev/tcp/127.0.0.1/$agent_port") 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { echo "FAIL: the agent ended"; cat "$run/dialogs.log" 2>/dev/null; exit 1; }
  sleep 0.1
done
if ! certutil -L -d "sql:$home/.pki/nssdb" | grep -q "Velmora CA Root"; then
  echo "FAIL: the installation put no CA into $home/.pki/nssdb"; exit 1
fi
# certutil's expected complaint about the nickname it deletes first is not passed on.
if grep -qs "certutil" "$run/install.err" "$run/agent.err"; then
  echo "FAIL: certutil output reached the agent's standard error:"; cat "$run"/*.err; exit 1
fi

# The queues of the CUPS server the agent uses, which the page must see described.
printers=$(lpstat -e | tr '\n' ' ')
default_printer=$(lpstat -d | sed -n 's/^system default destination: //p')

status=0
PLAYWRIGHT_CORE="$node_dir/node_modules/playwright-core" AGENT_PORT=$agent_port PAGE_PORT=$page_port \
  BROWSER_HOME="$home" PRINTERS="$printers" DEFAULT_PRINTER="$default_printer" DIALOG_LOG="$run/dialogs.log" \
  node "$script" || status=1
if [[ -s "$run/dialogs.log" ]]; then echo "dialogs:"; cat "$run/dialogs.log"; fi
exit $status
