#!/usr/bin/env bash
# Builds the library and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
./build/default/tools/qel-uart-example "$@"
