#!/usr/bin/env bash
# The program as scripts/run.sh builds it (tests/app/run_script_build.sh),
# started offscreen from an unrelated folder with the fake peers, must find
# everything it reads at run time inside itself: it starts its auto-start
# project, installs the Serena lifecycle tools module into Serena's uv
# environment, writes its icon for the notification server, and ends on
# SIGTERM.
#
# Arguments: <source folder> <build folder holding the program> <fake peers folder>
set -euo pipefail

source_dir=$1
build_dir=$2
fakes_dir=$3
source "$(dirname "$0")/run_script_user.sh"

export QT_QPA_PLATFORM=offscreen
serena_port=$(free_port)
profile="runscript-$$"
cat >"$work/control/profiles/$profile.yaml" <<EOF_PROFILE
name: $profile
tunnel_id: tun-runscript
control_plane:
  api_key: env:CONTROL_PLANE_API_KEY
health:
  listen_addr: "127.0.0.1:$(free_port)"
mcp:
  server_urls:
    - name: serena
      url: "http://127.0.0.1:$serena_port/mcp"
EOF_PROFILE
mkdir -p "$XDG_DATA_HOME/VendrelMivlo"
cat >"$XDG_DATA_HOME/VendrelMivlo/projects.json" <<EOF_PROJECTS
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
EOF_PROJECTS

export CONTROL_PLANE_API_KEY=sk-runscript-0123456789
start_program --background

wait_for 60 "Serena of the auto-start project started" called serena start-mcp-server
wait_for 60 "tunnel of the auto-start project started" called tunnel-client run
wait_for 60 "lifecycle tools module installed into Serena" test -f "$tools_dir/lifecycle_tools.py"
cmp -s "$tools_dir/lifecycle_tools.py" "$source_dir/assets/serena/lifecycle_tools.py" ||
    fail "the installed lifecycle tools module is not the program's own"
wait_for 30 "the notification icon written" test -f "$XDG_DATA_HOME/VendrelMivlo/app_icon.png"
cmp -s "$XDG_DATA_HOME/VendrelMivlo/app_icon.png" "$source_dir/assets/app_icon.png" ||
    fail "the notification icon is not the program's own"

end_program
echo "run script build: the program works from any folder"
