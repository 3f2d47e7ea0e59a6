# shellcheck shell=bash
# Private cupsd for the tests, sourced by tests/env/with-services (cupsd_start / cupsd_stop).
#
# State lives in $VLMR_TEST_ENV/cupsd: etc/ (cupsd.conf, cups-files.conf, printers.conf, ppd/),
# spool/, cache/, state/, log/ (error_log, access_log, page_log), serverbin/ (the system's
# filters plus the capture backend) and capture/.
#
# Exports:
#   CUPS_SERVER              the private cupsd's domain socket ($VLMR_TEST_ENV/cupsd/cupsd.sock)
#   VLMR_CUPS_TCP_PORT       its listener on 127.0.0.1 (first free port of
#                            VLMR_CUPS_PORT_FIRST..VLMR_CUPS_PORT_LAST, default 25500..25599)
#   VLMR_CUPS_CAPTURE_DIR    where the capture backend writes ($VLMR_TEST_ENV/cupsd/capture)
#   VLMR_CUPS_LOG_DIR        cupsd's logs
#   VLMR_CUPS_PPD            the fixture PPD of the PostScript queue
# LPDEST and PRINTER are unset so that the private default queue is the default.
# VLMR_CUPS_MAX_JOBS, when set, replaces cupsd's limit of 500 jobs (benchmarks with more jobs).
#
# Queues:
#   vlmr_ps       default; PostScript printer with tests/fixtures/vlmr_test_ps.ppd (A4 default,
#                 Letter, Legal, Postcard without dimensions; trays Upper/Lower/Manual; duplex;
#                 300x600dpi); jobs pass CUPS's PostScript filters, then the capture backend
#   vlmr_raw      raw queue without PPD; the capture file holds the submitted bytes exactly
#   vlmr_slow     raw capture queue whose backend waits 3 s before writing
#   vlmr_fail     raw capture queue whose backend fails; printer-error-policy abort-job
#   vlmr_stopped  raw capture queue, stopped (accepts jobs, prints none)
#
# Capture files: job N of queue Q gives $VLMR_CUPS_CAPTURE_DIR/Q-N.info (user, title, copies,
# options as the backend received them) and then Q-N.data (the job's bytes), renamed into place
# once complete. Creating $VLMR_CUPS_CAPTURE_DIR/Q.delay (seconds) or Q.fail changes a queue's
# backend at run time.

cupsd_start() {
  local here root port first last
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  root=$VLMR_TEST_ENV/cupsd
  first=${VLMR_CUPS_PORT_FIRST:-25500}
  last=${VLMR_CUPS_PORT_LAST:-25599}
  mkdir -p "$root"/{etc/ppd,etc/ssl,spool/tmp,cache,state/certs,log,serverbin/backend,capture}
  chmod 0755 "$root" "$root/serverbin" "$root/serverbin/backend"
  ln -sfn /usr/lib/cups/filter "$root/serverbin/filter"
  ln -sfn /usr/lib/cups/daemon "$root/serverbin/daemon"
  ln -sfn /usr/lib/cups/monitor "$root/serverbin/monitor"
  # Not world-executable: cupsd runs it as root, so it can write the capture folder.
  install -m 0700 "$here/capture-backend" "$root/serverbin/backend/capture"
  chmod 0700 "$root/capture"

  local run_user=lp run_group=lp
  if [ "$(id -u)" != 0 ]; then
    run_user=$(id -un)
    run_group=$(id -gn)
    chmod 0755 "$root/serverbin/backend/capture" "$root/capture"
  fi

  cat >"$root/etc/cups-files.conf" <<EOF
ServerRoot $root/etc
RequestRoot $root/spool
TempDir $root/spool/tmp
CacheDir $root/cache
StateDir $root/state
ServerBin $root/serverbin
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $root/log/access_log
ErrorLog $root/log/error_log
PageLog $root/log/page_log
Printcap $root/printcap
FileDevice Yes
User $run_user
Group $run_group
SystemGroup root
EOF

  unset LPDEST PRINTER
  export CUPS_SERVER=$root/cupsd.sock
  export VLMR_CUPS_CAPTURE_DIR=$root/capture
  export VLMR_CUPS_LOG_DIR=$root/log
  export VLMR_CUPS_PPD=$here/../fixtures/vlmr_test_ps.ppd
  VLMR_CUPS_PPD=$(cd "$(dirname "$VLMR_CUPS_PPD")" && pwd)/$(basename "$VLMR_CUPS_PPD")

  for ((port = first; port <= last; port++)); do
    if ss -Htln "sport = :$port" | grep -q .; then continue; fi
    _cupsd_write_conf "$root" "$port"
    /usr/sbin/cupsd -f -c "$root/etc/cupsd.conf" -s "$root/etc/cups-files.conf" \
      </dev/null >>"$root/log/cupsd.out" 2>&1 &
    VLMR_CUPSD_PID=$!
    if _cupsd_wait "$root" && lpstat -h "127.0.0.1:$port" -r >/dev/null 2>&1; then
      export VLMR_CUPS_TCP_PORT=$port
      break
    fi
    # Lost the port to someone else, or cupsd did not come up: stop it and try the next one.
    _cupsd_kill
  done
  if [ -z "${VLMR_CUPS_TCP_PORT:-}" ]; then
    echo "cupsd_start: cupsd did not start; see $root/log" >&2
    tail -n 20 "$root/log/error_log" "$root/log/cupsd.out" >&2 2>/dev/null || true
    return 1
  fi

  local cap=$VLMR_CUPS_CAPTURE_DIR
  lpadmin -p vlmr_ps -E -v "capture:$cap" -P "$VLMR_CUPS_PPD" -o printer-error-policy=abort-job \
    -D "Velmora test PostScript printer" 2>/dev/null
  lpadmin -p vlmr_raw -E -v "capture:$cap" -o printer-error-policy=abort-job 2>/dev/null
  lpadmin -p vlmr_slow -E -v "capture:$cap?delay=3" -o printer-error-policy=abort-job 2>/dev/null
  lpadmin -p vlmr_fail -E -v "capture:$cap?fail=1" -o printer-error-policy=abort-job 2>/dev/null
  lpadmin -p vlmr_stopped -E -v "capture:$cap" 2>/dev/null
  cupsdisable vlmr_stopped
  lpadmin -d vlmr_ps
  if [ "$(lpstat -d)" != "system default destination: vlmr_ps" ]; then
    echo "cupsd_start: queues were not set up" >&2
    return 1
  fi
}

_cupsd_write_conf() {
  cat >"$1/etc/cupsd.conf" <<EOF
Listen $1/cupsd.sock
Listen 127.0.0.1:$2
ServerName localhost
ServerAlias *
LogLevel info
MaxLogSize 0
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
DefaultEncryption Never
WebInterface No
DefaultPolicy open
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs ${VLMR_CUPS_MAX_JOBS:-500}
JobRetryInterval 1
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy open>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
EOF
}

# Waits up to 10 s for cupsd to answer on its socket; fails at once when it died.
_cupsd_wait() {
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$VLMR_CUPSD_PID" 2>/dev/null || return 1
    lpstat -r >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

_cupsd_kill() {
  local i
  [ -n "${VLMR_CUPSD_PID:-}" ] || return 0
  kill -TERM "$VLMR_CUPSD_PID" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$VLMR_CUPSD_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$VLMR_CUPSD_PID" 2>/dev/null || true
  wait "$VLMR_CUPSD_PID" 2>/dev/null || true
  unset VLMR_CUPSD_PID
}

cupsd_stop() {
  _cupsd_kill
}
