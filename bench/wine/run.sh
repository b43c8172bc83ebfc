#!/usr/bin/env bash
# Builds bench/wine/reader_timing.cpp with MinGW-w64 against the Windows
# build of the core (the wine-tests preset, built first if need be) and runs
# it under Wine on COM 1 of a Wine session (tests/wine/session.sh).
#   bash bench/wine/run.sh [FRAMES]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -f build/wine-tests/libqel_uart.a ] || {
    cmake --preset wine-tests >/dev/null
    cmake --build --preset wine-tests --target qel_uart
}
out=build/wine-tests/qel_reader_timing.exe
i686-w64-mingw32-g++-posix -std=c++17 -O2 -static -DQEL_UART_OWN_WIN32 -DQEL_UART_STATIC \
    -Iinclude -I. -Itools/devkit bench/wine/reader_timing.cpp build/wine-tests/libqel_uart.a \
    -o "$out"
exec bash tests/wine/session.sh wine "$out" 1 "${1:-200}"
