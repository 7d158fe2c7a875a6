#!/usr/bin/env bash
# The program itself (as built in <build>) under an Xvfb of its own, with the
# fake peers: one auto-start project whose Serena behaves (control), floods
# its standard output or error with ~8 MiB/s of lines (flood, flood-err),
# prints one line that never ends (endless) or short lines as fast as they
# are read (yes), or lines of NUL bytes, escape sequences and bytes that are
# not UTF-8 (control-bytes). For a while of real time it measures, every 100 ms, how
# long the running program takes to answer a later launch on its
# single-instance channel (a round trip of its event loop), and every second
# whether Serena's endpoint answers; then the program's memory and processor
# time and the runtime log's size.
#
#   for row in control flood flood-err endless yes control-bytes; do
#     dbus-run-session -- bash bench/serena_output_real_app.sh . build-tests build-tests/fakes/bin $row 60
#   done
#
# Arguments: <source folder> <build folder> <fake peers folder> <row> <seconds> [name printed]
set -euo pipefail
source_dir=$(realpath "$1") build_dir=$(realpath "$2") fakes_dir=$(realpath "$3") row=$4 seconds=$5 label=${6:-$4}
source "$source_dir/tests/app/run_script_user.sh"
source "$source_dir/bench/real_app_session.sh"
serena_port=$(free_port)
instance_port=$(free_port)
profile="real-$$"
write_auto_start_project real-1 Real "$profile" tun-real "$serena_port"
mkdir -p "$work/control/serena" "$work/control/tunnel-client"
echo '{"keepAlive": true}' >"$work/control/tunnel-client/run.json"
python3 - "$row" "$work/control/serena/start-mcp-server.json" <<'PY'
import json, sys
lines = ("a" * 999 + "\n") * 64  # 64 KB every 8 ms
scripts = {
    "control": None,
    "flood": {"repeatStdout": lines, "repeatIntervalMs": 8},
    "flood-err": {"repeatStderr": lines, "repeatIntervalMs": 8},
    "endless": {"repeatStdout": "x" * 65536},
    "yes": {"repeatStdout": "y\n" * 4096},
    # NUL, escape sequences and bytes that are not UTF-8, 64 KB every 8 ms.
    "control-bytes": {"repeatStdoutBase64": __import__("base64").b64encode(
        (b"\x1b[31mred\x1b[0m nul\x00 " + b"c" * 981 + b"\n" + b"bad \xff\xfe " + b"b" * 990 + b"\n") * 32).decode(),
        "repeatIntervalMs": 8},
}
script = scripts[sys.argv[1]]
if script is not None:
    json.dump(script, open(sys.argv[2], "w"))
PY
export CONTROL_PLANE_API_KEY=sk-real-0123456789
export VENDREL_INSTANCE_PORT=$instance_port
start_program
wait_for 60 "Serena started" called serena start-mcp-server
wait_for 60 "tunnel started" called tunnel-client run
PYTHONPATH="$source_dir/bench" python3 - "$instance_port" "$seconds" "$pid" "$XDG_DATA_HOME/VendrelMivlo/logs" "$label" "$serena_port" <<'PY'
import os, socket, sys, time, glob
from program_probe import answer_ms, memory_kib
port, seconds, pid, logs, label = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
serena_port = int(sys.argv[6])
def cpu_ms():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
def serena_answer_ms():
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", serena_port), timeout=5)
        s.settimeout(5)
        s.sendall(b"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        got = s.recv(64)
        s.close()
        return (time.monotonic() - t0) * 1000 if got.startswith(b"HTTP/1.1 ") else None
    except OSError:
        return None
serena = []
cpu_start = cpu_ms()
def rss(field):
    return memory_kib(pid, field)
rtts, failures = [], 0
largest_log = largest_older = 0
start_rss = rss("VmRSS:")
peak_rss = start_rss
end = time.monotonic() + seconds
while time.monotonic() < end:
    t0 = time.monotonic()
    try:
        rtts.append(answer_ms(port, 60))
    except OSError:
        failures += 1
    peak_rss = max(peak_rss, rss("VmRSS:"))
    if len(rtts) % 10 == 0:
        serena.append(serena_answer_ms())
    for f in glob.glob(os.path.join(logs, "Real-*.log")):
        largest_log = max(largest_log, os.path.getsize(f))
    for f in glob.glob(os.path.join(logs, "Real-*.log.1")):
        largest_older = max(largest_older, os.path.getsize(f))
    time.sleep(max(0, 0.1 - (time.monotonic() - t0)))
rtts.sort()
n = len(rtts)
# What a terminal reading the logs would be sent: raw NUL and ESC bytes; and
# how the peer's control characters and stray bytes were written instead.
raw_nul = raw_esc = escaped = replaced = 0
for f in glob.glob(os.path.join(logs, "Real-*.log*")):
    data = open(f, "rb").read()
    raw_nul += data.count(b"\x00")
    raw_esc += data.count(b"\x1b")
    escaped += data.count(b"\\x1b")
    replaced += data.count("\ufffd".encode())
cpu = cpu_ms() - cpu_start
answered = sorted(a for a in serena if a is not None)
print(f"{label}: {n} answers in {seconds:.0f} s ({failures} failed); answer time median {rtts[n//2]:.1f} ms, "
      f"p99 {rtts[int(n*0.99)]:.1f} ms, worst {rtts[-1]:.1f} ms; answers over 250 ms: {sum(r > 250 for r in rtts)}; "
      f"RSS {start_rss//1024} MiB at the start, peak {peak_rss//1024} MiB (VmHWM {rss('VmHWM:')//1024} MiB); "
      f"runtime log at most {largest_log/1048576:.2f} MiB, older log at most {largest_older/1048576:.2f} MiB; "
      f"program processor time {cpu/1000:.1f} s; Serena's endpoint answered {len(answered)} of {len(serena)} "
      f"probes, worst {answered[-1] if answered else float('nan'):.0f} ms; in the logs {raw_nul} raw NUL and "
      f"{raw_esc} raw ESC bytes, {escaped} escapes written as \\x1b, {replaced} replacement characters")
PY
end_program
