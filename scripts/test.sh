#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test inside a
# private D-Bus session with an unlocked keyring, on the offscreen Qt platform.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENDREL_BUILD_TESTS=ON -DVENDREL_BUILD_BENCH=ON
cmake --build build-tests
exec dbus-run-session -- bash scripts/test-session.sh build-tests
