#!/usr/bin/env bash
# The program itself (as built in <build>) under an Xvfb of its own, with the
# fake peers: one project whose tunnel-client answers `profiles list` with
# its one line as it should (control), or with that line repeated to just
# under the listing's 8 MiB bound (repeated). For a while of real time, as
# the program refreshes, it samples the program's memory every 100 ms and
# reports it against the start, with the load of the machine.
#
#   for row in control repeated; do
#     dbus-run-session -- bash bench/repeated_listing_real_app.sh . build build-tests/fakes/bin $row 60
#   done
#
# Arguments: <source folder> <build folder> <fake peers folder> <row> <seconds>
set -euo pipefail
source_dir=$(realpath "$1") build_dir=$(realpath "$2") fakes_dir=$(realpath "$3") row=$4 seconds=$5
source "$source_dir/tests/app/run_script_user.sh"
source "$source_dir/bench/real_app_session.sh"
profile="good"
write_auto_start_project real-1 Real "$profile" tun-real "$(free_port)"
mkdir -p "$work/control/tunnel-client"
echo '{"keepAlive": true}' >"$work/control/tunnel-client/run.json"
if [[ "$row" == repeated ]]; then
    python3 - "$work/control/tunnel-client/profiles-list.json" "$work/control/profiles/$profile.yaml" <<'PY'
import json, sys
line = f"good\t{sys.argv[2]}\n"
# tunnel-client's own line comes first; the repeats end one line short of 8 MiB.
json.dump({"repeatStdout": line, "repeatBytes": 8 * 1024 * 1024 - 3 * len(line.encode())}, open(sys.argv[1], "w"))
PY
fi
export CONTROL_PLANE_API_KEY=sk-real-0123456789
start_program
wait_for 60 "tunnel started" called tunnel-client run
python3 - "$pid" "$seconds" "$row" "$work/control/calls.jsonl" <<'PY'
import json, sys, time
pid, seconds, row, calls = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
def listings():
    count = 0
    for line in open(calls, encoding="utf-8", errors="replace"):
        try:
            call = json.loads(line)
        except ValueError:
            continue
        count += call.get("role") == "tunnel-client" and call.get("kind", "call") == "call" and \
            call.get("argv", [])[:2] == ["profiles", "list"]
    return count
def rss(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return -1
time.sleep(5)  # past the start's own work
start = rss("VmRSS:")
listed = listings()
low = high = start
end = time.monotonic() + seconds
loads = []
while time.monotonic() < end:
    now = rss("VmRSS:")
    low, high = min(low, now), max(high, now)
    loads.append(float(open("/proc/loadavg").read().split()[0]))
    time.sleep(0.1)
print(f"{row}: RSS {start/1024:.0f} MiB after the start; over {seconds:.0f} s between {low/1024:.0f} and "
      f"{high/1024:.0f} MiB, peak {(high - start)/1024:+.0f} MiB; {listings() - listed} listings meanwhile; "
      f"load average {min(loads):.1f}-{max(loads):.1f}")
PY
end_program
