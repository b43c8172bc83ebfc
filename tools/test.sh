#!/usr/bin/env bash
# Runs every test suite from a clean or existing checkout: installs what the
# tests need, builds, and runs the suites through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash tools/install-deps.sh cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# Reliability: the whole suite under AddressSanitizer and UndefinedBehavior-
# Sanitizer, the concurrency tests under ThreadSanitizer, and each fuzz target
# for a bounded time (QEL_UART_FUZZ_SECONDS, 30 by default), all built with
# clang in build trees of their own. README: "Reliability testing".
bash tools/install-deps.sh clang libclang-rt-14-dev
for preset in asan tsan fuzz; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
