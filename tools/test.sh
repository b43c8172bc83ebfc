#!/usr/bin/env bash
# Runs every test suite from a clean or existing checkout: installs what the
# tests need, builds, and runs the suites through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash tools/install-deps.sh cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev \
    libcli11-dev python3

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
