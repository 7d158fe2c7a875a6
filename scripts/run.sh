#!/usr/bin/env bash
# Installs what is missing, builds Vendrel and starts it. Extra arguments are
# passed to the program (for example --background).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVENDREL_BUILD_TESTS=OFF
cmake --build build --target vendrel
exec build/vendrel "$@"
