#!/usr/bin/env bash
# The program itself (as built in <build>, e.g. by scripts/run.sh) under an
# Xvfb of its own, with the fake peers and a projects.json of <count>
# projects of ordinary size (none starting by itself). One project's tunnel
# profile is renamed in tunnel-client before each start, so the program's
# own refresh at start re-points it and writes the whole list: the first
# start writes the list at its full length, and the second start, which
# re-points it again, can do so only after it has read back the list the
# first one wrote. Meanwhile, every 100 ms, it measures how long the
# program takes to answer a later launch on its single-instance channel (a
# round trip of its event loop).
#
#   dbus-run-session -- bash bench/project_list_real_app.sh . build build-tests/fakes/bin 10000
#
# Arguments: <source folder> <build folder> <fake peers folder> <count>
set -euo pipefail
source_dir=$(realpath "$1") build_dir=$(realpath "$2") fakes_dir=$(realpath "$3") count=$4
source "$source_dir/tests/app/run_script_user.sh"
source "$source_dir/bench/real_app_session.sh"
instance_port=$(free_port)
export VENDREL_INSTANCE_PORT=$instance_port
data="$XDG_DATA_HOME/VendrelMivlo"
mkdir -p "$data"

write_profile() { # <name>: the profile of project 0, at its address
    rm -f "$work/control/profiles/"*.yaml
    write_profile_file "$1" tun-list 19000
}

python3 - "$count" "$data/projects.json" "$work" <<'PY'
import json, sys
count, path, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
projects = []
for i in range(count):
    number = f"{i:05d}"
    folder = f"/home/alex/work/client-{number}"
    port = 19000 if i == 0 else 20000 + i
    projects.append({
        "Id": f"3f2b8c1e-7d4a-4e0b-9a61-{i:012d}",
        "Name": f"Client {number}",
        "ProjectPath": folder,
        "LaunchSerenaSeparately": True,
        "SerenaExecutable": f"{work}/bin/serena",
        "SerenaArguments": f"start-mcp-server --transport streamable-http --port {port} --project \"{folder}\"",
        "SerenaMcpUrl": f"http://127.0.0.1:{port}/mcp",
        "TunnelExecutable": f"{work}/bin/tunnel-client",
        "TunnelProfile": "client-first-mcp" if i == 0 else f"client-{number}-mcp",
        "TunnelArguments": "run --profile {profile}",
        "WorkingDirectory": folder,
        "AutoStart": False,
        "AutoRestart": True,
        "StartupDelaySeconds": 2,
        "AiPlatform": "OpenAI",
        "AiClient": "ChatGPT",
        "RuntimeCredentialId": "9d0c6a52-41f7-4b8e-b2d3-5e6f7a8b9c0d",
    })
open(path, "w").write(json.dumps(projects, indent=2, ensure_ascii=False))
PY

measure() { # <label> <profile the program must write>: starts the program, waits for the write, ends it
    local label=$1 profile=$2
    write_profile "$profile"
    start_program
    PYTHONPATH="$source_dir/bench" python3 - "$instance_port" "$data/projects.json" "$profile" "$count" "$label" "$pid" <<'PY'
import json, sys, time
from program_probe import answer_ms, memory_kib
port, path, profile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
count, label, pid = int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
def rss(field):
    return memory_kib(pid, field)
started = time.monotonic()
rtts, written_at, first_answer = [], None, None
while time.monotonic() - started < 90:
    t0 = time.monotonic()
    try:
        rtts.append(answer_ms(port, 30))
        if first_answer is None:
            first_answer = time.monotonic() - started
    except OSError:
        pass
    if written_at is None:
        try:
            data = open(path, "rb").read()
            if f'"TunnelProfile": "{profile}"'.encode() in data:
                written_at = time.monotonic() - started
                size = len(data)
                stored = len(json.loads(data))
        except (OSError, ValueError):
            pass
    elif time.monotonic() - started > written_at + 10:
        break
    time.sleep(max(0, 0.1 - (time.monotonic() - t0)))
if written_at is None:
    print(f"{label}: the program did not write {profile} within 90 s")
    sys.exit(1)
rtts.sort()
n = len(rtts)
print(f"{label}: projects.json written by the program {written_at:.1f} s after the start, {size:,} bytes, "
      f"{stored:,} projects ({size / stored:.0f} bytes each); first answer {first_answer:.1f} s after the start; "
      f"{n} answers, median {rtts[n // 2]:.1f} ms, p99 {rtts[int(n * 0.99)]:.1f} ms, worst {rtts[-1]:.1f} ms; "
      f"VmHWM {rss('VmHWM:') // 1024} MiB, VmRSS {rss('VmRSS:') // 1024} MiB")
PY
    end_program
    if grep -Eiq "larger than|Cannot read|could not be saved" "$work/vendrel.out" "$work/vendrel.err"; then
        grep -Ei "larger than|Cannot read|could not be saved" "$work/vendrel.out" "$work/vendrel.err" | head -5
        fail "the program could not read or write the project list"
    fi
}

measure "first start" client-renamed-mcp
measure "after a restart" client-renamed-again-mcp
