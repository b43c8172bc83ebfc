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

# The Windows builds: qel_uart.dll in Microsoft's ABI (clang, lld-link) with
# its ABI host, and the line-level suites with MinGW-w64. Both run under
# 32-bit Wine, on COM ports joined to pseudo-terminals by socat.
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
bash tools/install-deps.sh clang lld llvm g++-mingw-w64-i686 googletest socat wine wine32:i386

cmake --preset windows-dll
cmake --build --preset windows-dll -j "$jobs"
cmake --preset wine-tests
cmake --build --preset wine-tests -j "$jobs"
bash tests/wine/session.sh ctest --preset windows-dll -j "$jobs"
bash tests/wine/session.sh ctest --preset wine-tests -j "$jobs"

# Reliability: the whole suite under AddressSanitizer and UndefinedBehavior-
# Sanitizer, the concurrency tests under ThreadSanitizer, and each fuzz target
# for a bounded time (QEL_UART_FUZZ_SECONDS, 30 by default), all built with
# clang in build trees of their own. docs/development.md: "Reliability testing".
bash tools/install-deps.sh clang libclang-rt-14-dev
for preset in asan tsan fuzz; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
