#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a
# separate host against it through find_package and through pkg-config.
set -euo pipefail
build=$1 source=$2 work=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# Every unmapped COM number must fail quickly and deterministically.
for n in $(seq 1 16); do export QEL_UART_COM$n=/nonexistent/qel-uart-test; done

cmake -S "$source/host" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
log=$work/debug.log
QEL_UART_DEBUG_LOG=$log LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64" "$work/cmake-host/consumer"

# The load and unload hooks wrote the entry point's line once each.
expected=$(printf 'send send  data\r\nsend send  data\r\n')
if [ "$(cat "$log")" != "$expected" ]; then
    echo "unexpected debug output:"; od -c "$log"; exit 1
fi

libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)
export PKG_CONFIG_PATH=$libdir
"$cxx" -std=c++17 "$source/host/main.cpp" -o "$work/pc-host" $(pkg-config --cflags --libs qel_uart)
LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64" "$work/pc-host"
echo "consumer project passed"
