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
write_auto_start_project runscript-1 "Run script" "$profile" tun-runscript "$serena_port"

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
