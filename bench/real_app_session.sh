# Sourced, after tests/app/run_script_user.sh, by the benches that drive the
# program the run command builds: a throw-away unlocked keyring and an X
# display of their own (xcb), both ended with the bench.
eval "$(printf 'vendrel-measure' | XDG_DATA_HOME="$work/keyring" gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
display_file="$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; cleanup' EXIT
# Until it names its display or ends: on a busy machine it can take a while.
for _ in $(seq 1 1200); do
    [ -s "$display_file" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
[ -s "$display_file" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$display_file")" QT_QPA_PLATFORM=xcb
