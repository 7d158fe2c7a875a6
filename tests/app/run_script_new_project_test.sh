#!/usr/bin/env bash
# The program as scripts/run.sh builds it (tests/app/run_script_build.sh)
# creates a project end to end, driven through its window as a person
# drives it: on an X display of its own, with the accessibility bus up,
# tests/app/new_project_driver.py opens New MCP project, chooses the folder
# in the folder dialog, adds a runtime key, names the profile and tunnel and
# presses Validate & Connect. The card must then say the project runs, and the
# fake peers of that profile must run with the key that was typed. SIGTERM
# ends the program cleanly.
#
# Needs a D-Bus session with an unlocked keyring (scripts/test-session.sh),
# Xvfb, at-spi2-core and python3-gi with the AT-SPI typelib.
#
# Arguments: <source folder> <build folder holding the program> <fake peers folder>
set -euo pipefail

source_dir=$1
build_dir=$2
fakes_dir=$3
source "$(dirname "$0")/run_script_user.sh"

# The system's Python, whose gi module finds the AT-SPI typelib.
python_gi=/usr/bin/python3
for need in Xvfb /usr/libexec/at-spi-bus-launcher dbus-send; do
    command -v "$need" >/dev/null || fail "$need is missing (scripts/install-deps.sh test installs it)"
done
"$python_gi" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    fail "python3-gi or gir1.2-atspi-2.0 is missing (scripts/install-deps.sh test installs them)"
[[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || fail "no D-Bus session (run inside scripts/test-session.sh)"

# An X display of its own: nothing else draws on it or reads its root
# window's accessibility bus address. It never resets: a server resets when
# its last client leaves, and turns away a client connecting meanwhile.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
# Until it names its display or ends: on a busy machine it can take a while.
for _ in $(seq 1 1200); do
    [[ -s "$work/display" ]] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

# The accessibility bus. Qt connects to it only when it is already there,
# so it is started first, and stays this test's own unless another one
# already serves the session.
has_owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
if ! has_owner org.a11y.Bus; then
    /usr/libexec/at-spi-bus-launcher >"$work/a11y.log" 2>&1 &
    launcher=$!
    for _ in $(seq 1 1200); do
        has_owner org.a11y.Bus && break
        kill -0 "$launcher" 2>/dev/null || break
        sleep 0.1
    done
    has_owner org.a11y.Bus || { cat "$work/a11y.log" >&2; fail "the accessibility bus did not start"; }
fi

# The driver reads the English texts; no key comes from the environment.
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 LC_ALL=C.UTF-8 LANG=C.UTF-8
unset CONTROL_PLANE_API_KEY LANGUAGE || true
# A folder whose name has spaces; the project is named after it.
folder="$work/Run script project"
mkdir -p "$folder"
profile="runscript-new-$$"
tunnel_id="$(printf 'tunnel_%032d' "$$")"
key="sk-runscript-typed-0123456789"
start_program

"$python_gi" "$(dirname "$0")/new_project_driver.py" "$folder" "$profile" "$tunnel_id" \
    "Run script key" "$key" >"$work/driver.out" || {
    kill -0 "$pid" 2>/dev/null || fail "the program ended while it was driven"
    fail "driving the window"
}
read -r tunnel_pid serena_pid < <(sed -nE 's/^tunnel-pid=([0-9]+) serena-pid=([0-9]+)$/\1 \2/p' "$work/driver.out")
[[ -n "${serena_pid:-}" ]] || fail "the driver gave no process ids: $(cat "$work/driver.out")"

# The processes the card names are the fake peers of this profile and
# folder, running, and the tunnel holds the key typed into the dialog.
runs_with() { # <pid> <program name> <argument>...
    local proc=/proc/$1 arg
    [[ -r "$proc/cmdline" ]] || return 1
    [[ "$(basename "$(readlink "$proc/exe")")" == "$2" ]] || return 1
    local cmdline
    cmdline=$(tr '\0' '\n' <"$proc/cmdline")
    shift 2
    for arg in "$@"; do
        grep -qxF -- "$arg" <<<"$cmdline" || return 1
    done
}
runs_with "$tunnel_pid" tunnel-client run "$profile" || fail "tunnel PID $tunnel_pid is no tunnel-client run of $profile"
runs_with "$serena_pid" serena start-mcp-server "$folder" || fail "Serena PID $serena_pid is no Serena of $folder"
called tunnel-client init "$profile" "$tunnel_id" || fail "no tunnel profile $profile created for $tunnel_id"
[[ -f "$work/control/profiles/$profile.yaml" ]] || fail "the profile file of $profile is missing"
[[ -f "$folder/.serena/project.yml" ]] || fail "the folder was not made a Serena project"
key_sha=$(printf '%s' "$key" | sha256sum | cut -d' ' -f1)
"$python_gi" - "$work/control/calls.jsonl" "$tunnel_pid" "$key_sha" <<'PY' || fail "the tunnel does not hold the key typed into the dialog"
import json, sys
path, pid, sha = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for line in open(path, encoding="utf-8"):
    call = json.loads(line)
    if call.get("kind", "call") == "call" and call.get("pid") == pid:
        sys.exit(0 if call.get("controlPlaneKeySha256") == sha else 1)
sys.exit(1)
PY
grep -rqF --exclude=driver.out -- "$key" "$work" && fail "the key was written in clear: $(grep -rlF -- "$key" "$work")"
grep -qF "\"TunnelProfile\": \"$profile\"" "$XDG_DATA_HOME/VendrelMivlo/projects.json" ||
    fail "the project was not stored"

end_program
echo "run script build: the program creates a project through its window"
