#!/usr/bin/env bash
# Runs inside dbus-run-session: starts a throw-away unlocked keyring, then CTest.
# Arguments: [build folder] [further CTest arguments, e.g. -R Console]
set -euo pipefail
build_dir="${1:-build-tests}"
shift || true
keyring_home="$(mktemp -d)"
trap 'rm -rf "$keyring_home"' EXIT

export QT_QPA_PLATFORM=offscreen
# The keyring keeps its files in a folder of its own so no real keyring is
# touched; the password only unlocks this throw-away login collection. The
# daemon ends with the D-Bus session.
eval "$(printf 'vendrel-test' | XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
export VENDREL_TEST_SECRET_SERVICE=1

# An X display of its own for the tests that need a real one (the tray
# test); every other test stays on the offscreen platform. Xvfb picks a free
# display number and writes it to the descriptor it is given. It never
# resets: by default an X server resets when its last client leaves, and a
# client connecting meanwhile (the next tray test, or one running beside it)
# is turned away with "could not connect to display".
if command -v Xvfb >/dev/null 2>&1; then
  display_file="$keyring_home/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null; rm -rf "$keyring_home"' EXIT
  # Until it names its display or ends: on a busy machine it can take a while.
  for _ in $(seq 1 1200); do
    [ -s "$display_file" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -s "$display_file" ]; then
    export VENDREL_TEST_DISPLAY=":$(head -n1 "$display_file")"
  fi
fi

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
