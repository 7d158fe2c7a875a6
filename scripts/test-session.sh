#!/usr/bin/env bash
# Runs inside dbus-run-session: starts a throw-away unlocked keyring, then CTest.
set -euo pipefail
build_dir="${1:-build-tests}"
keyring_home="$(mktemp -d)"
trap 'rm -rf "$keyring_home"' EXIT

export QT_QPA_PLATFORM=offscreen
# The keyring keeps its files in a folder of its own so no real keyring is
# touched; the password only unlocks this throw-away login collection. The
# daemon ends with the D-Bus session.
eval "$(printf 'vendrel-test' | XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
export VENDREL_TEST_SECRET_SERVICE=1

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
