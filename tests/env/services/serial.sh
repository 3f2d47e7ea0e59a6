# shellcheck shell=bash
# Pseudo-terminal pairs for the serial tests, sourced by tests/env/with-services
# (serial_start / serial_stop). Each pair is one socat joining two ptys, both raw:
#   $VLMR_SERIAL_DIR/ttyVLMR<N>   the end a page names (a "tty*" entry: "serial_ports_list"
#                                 lists it when the serial device folder is VLMR_SERIAL_DIR)
#   $VLMR_SERIAL_DIR/peerVLMR<N>  the end a test drives, standing in for the device
# N runs from 0 to VLMR_SERIAL_PAIRS - 1 (default 2; may be set beforehand). A pair survives
# either end being closed and opened again; bytes written while the other end is closed wait
# for it, so a test reads what it caused. One test at a time per pair.
#
# Exports VLMR_SERIAL_DIR and VLMR_SERIAL_PAIRS.

serial_start() {
  local dir=$VLMR_TEST_ENV/serial n=${VLMR_SERIAL_PAIRS:-2} i ready
  mkdir -p "$dir"
  VLMR_SERIAL_PIDS=()
  for ((i = 0; i < n; i++)); do
    socat "pty,rawer,echo=0,link=$dir/ttyVLMR$i" "pty,rawer,echo=0,link=$dir/peerVLMR$i" \
      </dev/null >>"$dir/socat.log" 2>&1 &
    VLMR_SERIAL_PIDS+=($!)
  done
  # socat makes the links once both ptys exist.
  for ((ready = 0; ready < 100; ready++)); do
    for ((i = 0; i < n; i++)); do
      [ -e "$dir/ttyVLMR$i" ] && [ -e "$dir/peerVLMR$i" ] || break
    done
    ((i == n)) && break
    sleep 0.1
  done
  if ((i < n)); then
    echo "serial_start: socat did not make its pseudo-terminals; see $dir/socat.log" >&2
    return 1
  fi
  export VLMR_SERIAL_DIR=$dir VLMR_SERIAL_PAIRS=$n
}

serial_stop() {
  local pid
  for pid in "${VLMR_SERIAL_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${VLMR_SERIAL_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  VLMR_SERIAL_PIDS=()
}
