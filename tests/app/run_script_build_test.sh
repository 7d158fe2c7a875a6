#!/usr/bin/env bash
# The program as scripts/run.sh builds it: only the vendrel target, in a
# clean build folder of its own. Started offscreen from an unrelated folder
# with the fake peers, it must find everything it reads at run time inside
# itself: it starts its auto-start project, installs the Serena lifecycle
# tools module into Serena's uv environment, writes its icon for the
# notification server, and ends on SIGTERM.
#
# Arguments: <source folder> <build folder to (re)create> <fake peers folder>
set -euo pipefail

source_dir=$1
build_dir=$2
fakes_dir=$3

fail() {
    echo "FAILED: $*" >&2
    if [[ -n "${work:-}" && -f "$work/vendrel.err" ]]; then
        echo "--- program output" >&2
        cat "$work/vendrel.out" "$work/vendrel.err" >&2 || true
    fi
    exit 1
}

# 1. Exactly the build of scripts/run.sh (the compiler cache of the caller's
# environment is used when it names one).
# On a shared machine the build keeps to four jobs unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
rm -rf "$build_dir"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENDREL_BUILD_TESTS=OFF \
    >"$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log" >&2; fail "configure"; }
cmake --build "$build_dir" --target vendrel >"$build_dir.build.log" 2>&1 ||
    { tail -50 "$build_dir.build.log" >&2; fail "build"; }
rm -f "$build_dir.configure.log" "$build_dir.build.log"
program="$build_dir/vendrel"
[[ -x "$program" ]] || fail "no program at $program"
[[ ! -e "$build_dir/assets" ]] || fail "the build put an assets folder beside the program"

# 2. A user of its own: home, data, configuration, Serena home, uv tools and
# the fakes' control folder all in a temporary folder; the fakes first on
# PATH.
work=$(mktemp -d)
pid=
cleanup() {
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    # The peers the program started (found by their control folder).
    for proc in /proc/[0-9]*; do
        if grep -qs "VENDREL_FAKE_CONTROL=$work/control" "$proc/environ" 2>/dev/null; then
            kill -KILL "${proc#/proc/}" 2>/dev/null || true
        fi
    done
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
export QT_QPA_PLATFORM=offscreen

# Serena installed through uv, as the program's own installer does it.
uv tool install serena-agent >/dev/null 2>&1 || fail "the fake uv could not install Serena"
tools_dir=$(dirname "$(find "$UV_TOOL_DIR/serena-agent" -path '*/site-packages/serena/tools/__init__.py' | head -1)")
[[ -d "$tools_dir" ]] || fail "no Serena tools package in $UV_TOOL_DIR"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
admin_port=$(free_port)
serena_port=$(free_port)
instance_port=$(free_port)
profile="runscript-$$"
cat >"$work/control/profiles/$profile.yaml" <<EOF
name: $profile
tunnel_id: tun-runscript
control_plane:
  api_key: env:CONTROL_PLANE_API_KEY
health:
  listen_addr: "127.0.0.1:$admin_port"
mcp:
  server_urls:
    - name: serena
      url: "http://127.0.0.1:$serena_port/mcp"
EOF
mkdir -p "$XDG_DATA_HOME/VendrelMivlo"
cat >"$XDG_DATA_HOME/VendrelMivlo/projects.json" <<EOF
[
  {
    "Id": "runscript-1",
    "Name": "Run script",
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
EOF

# 3. Started away from the source and build folders.
cd "$work/cwd"
CONTROL_PLANE_API_KEY=sk-runscript-0123456789 VENDREL_INSTANCE_PORT=$instance_port \
    "$program" --background >"$work/vendrel.out" 2>"$work/vendrel.err" &
pid=$!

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
called() { # <role> <first argument>: the fakes' call log holds such a call
    python3 - "$work/control/calls.jsonl" "$1" "$2" <<'PY'
import json, sys
path, role, first = sys.argv[1:]
try:
    lines = open(path, encoding="utf-8").read().splitlines()
except OSError:
    sys.exit(1)
for line in lines:
    try:
        call = json.loads(line)
    except ValueError:
        continue
    if call.get("role") == role and call.get("kind", "call") == "call" and call.get("argv", [None])[:1] == [first]:
        sys.exit(0)
sys.exit(1)
PY
}

wait_for 60 "Serena of the auto-start project started" called serena start-mcp-server
wait_for 60 "tunnel of the auto-start project started" called tunnel-client run
wait_for 60 "lifecycle tools module installed into Serena" test -f "$tools_dir/lifecycle_tools.py"
cmp -s "$tools_dir/lifecycle_tools.py" "$source_dir/assets/serena/lifecycle_tools.py" ||
    fail "the installed lifecycle tools module is not the program's own"
wait_for 30 "the notification icon written" test -f "$XDG_DATA_HOME/VendrelMivlo/app_icon.png"
cmp -s "$XDG_DATA_HOME/VendrelMivlo/app_icon.png" "$source_dir/assets/app_icon.png" ||
    fail "the notification icon is not the program's own"

# 4. An orderly end; nothing it reads went missing meanwhile.
kill -TERM "$pid"
for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end on SIGTERM"
wait "$pid" || fail "the program ended with status $?"
pid=
if grep -Eiq "cannot be loaded|Cannot read the lifecycle tools asset|could not be repaired" \
    "$work/vendrel.out" "$work/vendrel.err"; then
    fail "the program could not read something it needs"
fi
echo "run script build: the program works from any folder"
