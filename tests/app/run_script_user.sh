# Sourced by the tests of the program that scripts/run.sh builds: a user of
# its own (home, data, configuration, Serena home, uv tools and the fakes'
# control folder all in a temporary folder, the fakes first on PATH, Serena
# installed through uv), the program's start and orderly end, and waits.
# Every process started meanwhile carries the control folder in its
# environment, so the clean-up finds and ends each of them.
#
# Expects: source_dir, build_dir, fakes_dir. Gives: work, program, pid,
# tools_dir, fail, free_port, write_profile_file, write_auto_start_project, wait_for, called,
# start_program, end_program.

fail() {
    echo "FAILED: $*" >&2
    if [[ -n "${work:-}" && -f "$work/vendrel.err" ]]; then
        echo "--- program output" >&2
        cat "$work/vendrel.out" "$work/vendrel.err" >&2 || true
    fi
    exit 1
}

program="$build_dir/vendrel"
[[ -x "$program" ]] || fail "no program at $program (the run script build makes it)"

work=$(mktemp -d)
pid=
# Whether $pid still names the program this script started: a child of this
# shell that runs the program (once it has ended, its id may be another's).
program_runs() {
    [[ -n "$pid" ]] && [[ "$(cut -d' ' -f4 "/proc/$pid/stat" 2>/dev/null)" == "$$" ]] &&
        [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$(readlink -f "$program")" ]]
}
cleanup() {
    {
        if program_runs; then
            kill -KILL "$pid" || true
        fi
        # The peers the program started, and anything else started here
        # (found by their control folder).
        for proc in /proc/[0-9]*; do
            if [[ "${proc#/proc/}" != "$$" ]] && grep -qs "VENDREL_FAKE_CONTROL=$work/control" "$proc/environ"; then
                kill -KILL "${proc#/proc/}" || true
            fi
        done
        # Reaped quietly: their ends are no failure.
        wait || true
    } 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data" "$work/config" "$work/control/profiles" "$work/bin" "$work/project" \
    "$work/cwd"
for role in tunnel-client serena uv; do
    cp "$fakes_dir/$role" "$work/bin/$role"
done
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export SERENA_HOME="$work/serena-home" UV_TOOL_DIR="$work/uv-tools" UV_TOOL_BIN_DIR="$work/home/.local/bin"
export VENDREL_FAKE_CONTROL="$work/control" PATH="$work/bin:$PATH"
export VENDREL_FAKE_SERENA_PACKAGE="$source_dir/tests/fixtures/serena_standin/serena"
unset APPDATA USERPROFILE || true

# Serena installed through uv, as the program's own installer does it.
uv tool install serena-agent >/dev/null 2>&1 || fail "the fake uv could not install Serena"
tools_dir=$(dirname "$(find "$UV_TOOL_DIR/serena-agent" -path '*/site-packages/serena/tools/__init__.py' | head -1)")
[[ -d "$tools_dir" ]] || fail "no Serena tools package in $UV_TOOL_DIR"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

write_profile_file() { # <profile> <tunnel id> <Serena's port>: the fakes' profile file, on a free admin port
    cat >"$work/control/profiles/$1.yaml" <<EOF_PROFILE
name: $1
tunnel_id: $2
control_plane:
  api_key: env:CONTROL_PLANE_API_KEY
health:
  listen_addr: "127.0.0.1:$(free_port)"
mcp:
  server_urls:
    - name: serena
      url: "http://127.0.0.1:$3/mcp"
EOF_PROFILE
}

write_auto_start_project() { # <id> <name> <profile> <tunnel id> <Serena's port>
    local id=$1 name=$2 profile=$3 tunnel_id=$4 serena_port=$5
    write_profile_file "$profile" "$tunnel_id" "$serena_port"
    mkdir -p "$XDG_DATA_HOME/VendrelMivlo"
    cat >"$XDG_DATA_HOME/VendrelMivlo/projects.json" <<EOF_PROJECTS
[
  {
    "Id": "$id",
    "Name": "$name",
    "ProjectPath": "$work/project",
    "LaunchSerenaSeparately": true,
    "SerenaExecutable": "$work/bin/serena",
    "SerenaArguments": "start-mcp-server --transport streamable-http --port $serena_port --project $work/project",
    "SerenaMcpUrl": "http://127.0.0.1:$serena_port/mcp",
    "TunnelExecutable": "$work/bin/tunnel-client",
    "TunnelProfile": "$profile",
    "TunnelArguments": "run --profile {profile}",
    "WorkingDirectory": "$work/project",
    "AutoStart": true,
    "AutoRestart": false,
    "StartupDelaySeconds": 0,
    "AiPlatform": "OpenAI",
    "AiClient": "ChatGPT",
    "RuntimeCredentialId": ""
  }
]
EOF_PROJECTS
}

start_program() { # <program arguments...>: started away from the source and build folders
    (cd "$work/cwd" && exec env VENDREL_INSTANCE_DIR="$work/instance" "$program" "$@") \
        >"$work/vendrel.out" 2>"$work/vendrel.err" &
    pid=$!
}

wait_for() { # <seconds> <description> <command...>
    local seconds=$1 what=$2
    shift 2
    for ((i = 0; i < seconds * 5; i++)); do
        if "$@"; then
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $what"
        sleep 0.2
    done
    fail "$what"
}

called() { # <role> <first argument> [<argument that follows>]: the fakes' call log holds such a call
    python3 - "$work/control/calls.jsonl" "$@" <<'PY'
import json, sys
path, role, first = sys.argv[1:4]
also = sys.argv[4:]
try:
    lines = open(path, encoding="utf-8").read().splitlines()
except OSError:
    sys.exit(1)
for line in lines:
    try:
        call = json.loads(line)
    except ValueError:
        continue
    argv = call.get("argv", [None])
    if call.get("role") == role and call.get("kind", "call") == "call" and argv[:1] == [first] and \
            all(a in argv for a in also):
        sys.exit(0)
sys.exit(1)
PY
}

end_program() { # SIGTERM: an orderly end with status 0; nothing it reads went missing meanwhile
    program_runs || fail "the program ended before it was asked to"
    kill -TERM "$pid"
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && fail "the program did not end on SIGTERM"
    local status=0
    wait "$pid" || status=$?
    [[ $status -eq 0 ]] || fail "the program ended with status $status"
    pid=
    if grep -Eiq "cannot be loaded|Cannot read the lifecycle tools asset|could not be repaired" \
        "$work/vendrel.out" "$work/vendrel.err"; then
        fail "the program could not read something it needs"
    fi
}
