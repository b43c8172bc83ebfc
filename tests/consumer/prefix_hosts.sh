#!/usr/bin/env bash
# Builds the host project in host/ against the library installed under PREFIX,
# once through find_package and once through pkg-config, and runs both.
#   prefix_hosts.sh PREFIX HOST_SOURCE WORK CXX
# The CMake host runs from its build tree as CMake links it; the pkg-config
# host is linked with a run path to PREFIX's library folder, as the
# documentation says to do for a prefix the dynamic linker does not search.
set -euo pipefail
prefix=$1 host=$2 work=$3 cxx=$4
mkdir -p "$work"

# Every unmapped COM number must fail quickly and deterministically.
for n in $(seq 1 16); do export QEL_UART_COM$n=/nonexistent/qel-uart-test; done
unset LD_LIBRARY_PATH

cmake -S "$host" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
log=$work/debug.log
rm -f "$log"
QEL_UART_DEBUG_LOG=$log "$work/cmake-host/consumer"

# The load and unload hooks wrote the entry point's line once each.
expected=$(printf 'send send  data\r\nsend send  data\r\n')
if [ "$(cat "$log")" != "$expected" ]; then
    echo "unexpected debug output:"; od -c "$log"; exit 1
fi

pcdir=""
for d in "$prefix"/lib*/pkgconfig "$prefix"/lib/*/pkgconfig; do
    [ -d "$d" ] && { pcdir=$d; break; }
done
[ -n "$pcdir" ] || { echo "no pkgconfig folder under $prefix"; exit 1; }
export PKG_CONFIG_PATH=$pcdir
libdir=$(cd "$(pkg-config --variable=libdir qel_uart)" && pwd -P)
"$cxx" -std=c++17 "$host/main.cpp" -o "$work/pc-host" $(pkg-config --cflags --libs qel_uart) \
    -Wl,-rpath,"$libdir"
"$work/pc-host"
# The library the host ran with is the one under PREFIX.
loaded=$(ldd "$work/pc-host" | awk '$1 == "libqel_uart.so.0" {print $3}')
[ -n "$loaded" ] && [ "$(realpath "$(dirname "$loaded")")" = "$libdir" ] ||
    { echo "the pkg-config host does not load PREFIX's library:"; ldd "$work/pc-host"; exit 1; }
echo "find_package and pkg-config hosts passed against $prefix"
