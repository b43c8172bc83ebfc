#!/usr/bin/env bash
# Builds a Wine benchmark with MinGW-w64 against the Windows build of the
# core (the wine-tests preset, built first if need be) and runs it under Wine
# on COM 1 of a Wine session (tests/wine/session.sh).
#   bash bench/wine/run.sh [FRAMES]             the readers' timing (reader_timing.cpp)
#   bash bench/wine/run.sh adapters [SECONDS]   the adapter rows (adapter_rows.cpp), 20 s each
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -f build/wine-tests/libqel_uart.a ] || {
    cmake --preset wine-tests >/dev/null
    cmake --build --preset wine-tests --target qel_uart
}
# build OUTPUT SOURCES...
build() {
    local out=$1
    shift
    i686-w64-mingw32-g++-posix -std=c++17 -O2 -static -DQEL_UART_OWN_WIN32 -DQEL_UART_STATIC \
        -Iinclude -I. -Itools/devkit -Itests/support "$@" build/wine-tests/libqel_uart.a -o "$out"
}
if [ "${1:-}" = adapters ]; then
    out=build/wine-tests/qel_adapter_rows.exe
    build "$out" bench/wine/adapter_rows.cpp tools/devkit/line_models.cpp \
        tests/support/win32/pty_device.cpp
    exec bash tests/wine/session.sh wine "$out" 1 "${2:-20}"
fi
out=build/wine-tests/qel_reader_timing.exe
build "$out" bench/wine/reader_timing.cpp
exec bash tests/wine/session.sh wine "$out" 1 "${1:-200}"
