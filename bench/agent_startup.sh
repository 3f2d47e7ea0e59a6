#!/usr/bin/env bash
# Time from the agent's start to its WebSocket server running (the port accepts connections),
# the median of RUNS starts, also as a ratio to "vlmr4 -v" (same program start and GUI set-up,
# no server: the baseline); then the idle CPU and memory of a running agent over IDLE seconds.
# Settings and vault live in a scratch home; the vault is made once by the agent's own -c.
# Usage: bench/agent_startup.sh [build folder] [runs] [idle seconds] [port]
set -euo pipefail
build=${1:-build}
runs=${2:-9}
idle=${3:-10}
port=${4:-25790}
vlmr4=$(realpath "$build/agent/vlmr4")
work=$(mktemp -d /tmp/vlmr-bench.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/.zentrovar/vlmr" "$work/vault"
printf '<?xml version="1.0"?>\n<CONFIG Port="%s" VaultFileName="%s/vault/vault.db" />\n' "$port" "$work" \
  >"$home/.zentrovar/vlmr/vlmr.config"
export USER=bench HOME="$home" QT_QPA_PLATFORM=offscreen VLMR_DIALOG_LOG="$work/dialogs.log"
unset DISPLAY
INSTALL_PKG_SESSION_ID=bench "$vlmr4" -c

python3 - "$vlmr4" "$runs" "$idle" "$port" <<'PY'
import os, socket, statistics, subprocess, sys, time
vlmr4, runs, idle, port = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])

def serving():
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.05).close()
        return True
    except OSError:
        return False

def start_to_serving():
    t0 = time.monotonic()
    p = subprocess.Popen([vlmr4], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not serving():
        if p.poll() is not None:
            sys.exit("the agent ended with %d" % p.returncode)
        time.sleep(0.002)
    t = time.monotonic() - t0
    return p, t

def version_run():
    t0 = time.monotonic()
    subprocess.run([vlmr4, "-v"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - t0

starts, baselines = [], []
for _ in range(runs):
    p, t = start_to_serving()
    starts.append(t * 1000)
    p.kill(); p.wait()
    while serving():
        time.sleep(0.01)
    baselines.append(version_run() * 1000)
m, b = statistics.median(starts), statistics.median(baselines)
print("start to serving (ms): " + " ".join("%.0f" % s for s in starts))
print("median %.0f ms; baseline vlmr4 -v median %.0f ms; ratio %.2f" % (m, b, m / b))

p, _ = start_to_serving()
time.sleep(2)
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    fields = open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick
c0, t0 = cpu(), time.monotonic()
time.sleep(idle)
c1, t1 = cpu(), time.monotonic()
status = dict(l.split(":", 1) for l in open("/proc/%d/status" % p.pid))
threads = status["Threads"].strip()
print("idle over %.0f s: CPU %.2f %% of one core; RSS %s, peak RSS %s, threads %s" % (
    t1 - t0, 100 * (c1 - c0) / (t1 - t0), status["VmRSS"].strip(), status["VmHWM"].strip(), threads))
p.kill(); p.wait()
PY
