#!/usr/bin/env bash
# The program itself (as built in <build>) under an Xvfb of its own, with the
# fake peers: five auto-start projects whose Serenas all flood their standard
# output with ~8 MiB/s of lines. At <restart at> seconds the first project's
# Serena is killed (its id checked first: a fake of this run, serving that
# project's port); the program's recovery restarts the project while the
# others flood on. The flood then goes on for <after> seconds. It reports the
# supervisor's own lines (MANAGER, HEALTH, RECOVERY, ERROR) left in that
# project's runtime log and its older log, those written since the kill
# among them; the largest size of each log; and the program's memory.
#
#   dbus-run-session -- bash bench/serena_flood_restart_real_app.sh . build build-tests/fakes/bin 55 60
#
# Arguments: <source folder> <build folder> <fake peers folder> <restart at> <after>
set -euo pipefail
source_dir=$(realpath "$1") build_dir=$(realpath "$2") fakes_dir=$(realpath "$3") restart_at=$4 after=$5
source "$source_dir/tests/app/run_script_user.sh"
source "$source_dir/bench/real_app_session.sh"
ports=()
for n in 1 2 3 4 5; do
    port=$(free_port)
    ports+=("$port")
    write_auto_start_project "flood-$n" "Flood$n" "flood-$$-$n" "tun-flood-$n" "$port"
    cp "$XDG_DATA_HOME/VendrelMivlo/projects.json" "$work/project-$n.json"
done
# The five projects in one store, each restarted by the program when it fails.
python3 - "$XDG_DATA_HOME/VendrelMivlo/projects.json" "$work" <<'PY'
import json, sys
store, work = sys.argv[1:3]
projects = []
for n in range(1, 6):
    project = json.load(open(f"{work}/project-{n}.json"))[0]
    project["AutoRestart"] = True
    projects.append(project)
json.dump(projects, open(store, "w"), indent=2)
PY
mkdir -p "$work/control/serena" "$work/control/tunnel-client"
echo '{"keepAlive": true}' >"$work/control/tunnel-client/run.json"
python3 - "$work/control/serena/start-mcp-server.json" <<'PY'
import json, sys
lines = ("a" * 999 + "\n") * 64  # 64 KB every 8 ms
json.dump({"repeatStdout": lines, "repeatIntervalMs": 8}, open(sys.argv[1], "w"))
PY
export CONTROL_PLANE_API_KEY=sk-real-0123456789
start_program
for n in 1 2 3 4 5; do
    wait_for 60 "Serena $n started" called serena start-mcp-server "${ports[$((n - 1))]}"
done
python3 - "$pid" "$XDG_DATA_HOME/VendrelMivlo/logs" "${ports[0]}" "$work/control" "$restart_at" "$after" <<'PY'
import glob, os, re, signal, sys, time
pid, logs, port, control = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
restart_at, after = float(sys.argv[5]), float(sys.argv[6])
started = time.monotonic()
def rss(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return -1
def serena_of_project():
    # A fake Serena of this run (its environment names this run's control
    # folder) serving the first project's port.
    for proc in glob.glob("/proc/[0-9]*"):
        try:
            argv = open(f"{proc}/cmdline", "rb").read().split(b"\0")
            environ = open(f"{proc}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if (f"VENDREL_FAKE_CONTROL={control}".encode() in environ and b"start-mcp-server" in argv
                and port.encode() in argv):
            return int(proc.rsplit("/", 1)[1])
    return None
log = glob.glob(os.path.join(logs, "Flood1-*.log"))
largest_log = largest_older = 0
start_rss = rss("VmRSS:")
peak_rss = start_rss
killed_at = None
own = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}) \[(MANAGER|HEALTH|RECOVERY|ERROR)\] ")
end = started + restart_at + after
while time.monotonic() < end:
    if killed_at is None and time.monotonic() - started >= restart_at:
        serena = serena_of_project()
        if serena is None:
            print("no Serena of the first project found")
            sys.exit(1)
        os.kill(serena, signal.SIGKILL)
        killed_at = time.strftime("%Y-%m-%dT%H:%M:%S.000")
    peak_rss = max(peak_rss, rss("VmRSS:"))
    log = glob.glob(os.path.join(logs, "Flood1-*.log"))
    if log:
        largest_log = max(largest_log, os.path.getsize(log[0]))
        if os.path.exists(log[0] + ".1"):
            largest_older = max(largest_older, os.path.getsize(log[0] + ".1"))
    time.sleep(0.1)
def own_lines(path):
    try:
        data = open(path, "rb").read()
    except OSError:
        return []
    return [m for m in (own.match(line) for line in data.split(b"\r\n")) if m]
report = []
for name, path in (("runtime log", log[0]), ("older log", log[0] + ".1")):
    lines = own_lines(path)
    tags = {}
    since = 0
    for m in lines:
        tags[m.group(2).decode()] = tags.get(m.group(2).decode(), 0) + 1
        since += m.group(1).decode() >= killed_at
    report.append(f"{name}: {len(lines)} supervisor lines ({', '.join(f'{k} {v}' for k, v in sorted(tags.items()))}), "
                  f"{since} of them since the kill")
print(f"five Serenas flooding, the first killed at {restart_at:.0f} s and recovered, then {after:.0f} s more: "
      + "; ".join(report) + f"; runtime log at most {largest_log/1048576:.2f} MiB, older log at most "
      f"{largest_older/1048576:.2f} MiB; RSS {start_rss//1024} MiB at the start, peak {peak_rss//1024} MiB; "
      f"load average {open('/proc/loadavg').read().split()[0]}")
PY
end_program
