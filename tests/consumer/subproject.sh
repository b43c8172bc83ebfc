#!/usr/bin/env bash
# Builds the host project in host/ with the library's sources inside it, as
# add_subdirectory (MODE subdirectory) or FetchContent from an archive of the
# tree (MODE fetchcontent), with GoogleTest, CLI11 and Google Benchmark hidden
# from CMake. Checks that the library alone was built, that the host's CTest
# knows only the host's own test, and that the host runs.
#   subproject.sh MODE SOURCE_ROOT HOST_SOURCE WORK CXX VERSION
set -euo pipefail
mode=$1 root=$2 host=$3 work=$4 cxx=$5 version=$6
rm -rf "$work"
mkdir -p "$work"
build=$work/build
fail() { echo "FAIL $*"; exit 1; }

args=(-DCMAKE_CXX_COMPILER="$cxx" -DQEL_UART_FROM="$mode"
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
case $mode in
subdirectory)
    # The host also asks for the library's install rules, so that it can
    # ship the library with its own program.
    args+=(-DQEL_UART_SOURCE_DIR="$root" -DQEL_UART_INSTALL=ON) ;;
fetchcontent)
    # The tree as a release archive holds it: no build folders, no git.
    tar -C "$root" --exclude=./build --exclude=./.git -czf "$work/qel_uart.tar.gz" .
    args+=(-DQEL_UART_URL="file://$work/qel_uart.tar.gz") ;;
*) fail "unknown mode $mode" ;;
esac

cmake -S "$host" -B "$build" "${args[@]}" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the host project does not configure"; }
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the host project does not build"; }

# What was built: the host and the shared library, no test, tool, fake
# backend or benchmark of the library's.
built=$(find "$build" -name CMakeFiles -prune -o -name '*-src' -prune -o -name '*-subbuild' -prune \
        -o -type f -print | while read -r f; do
            case $(head -c 4 "$f" | od -An -c | tr -d ' ') in
            177ELF|!\<ar) basename "$f" ;;
            esac
        done | sort | paste -sd' ')
[ "$built" = "consumer libqel_uart.so.$version" ] ||
    fail "built: $built"

# The host's CTest lists its own test alone.
tests=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | paste -sd' ')
[ "$tests" = consumer ] || fail "the host's CTest lists: $tests"

# Nothing of the library's lands in the host's own build folder: whatever it
# generates stays in the folder of its subproject.
for entry in "$build"/* "$build"/.[!.]*; do
    [ -e "$entry" ] || continue
    case $(basename "$entry") in
    CMakeFiles|CMakeCache.txt|build.ninja|Makefile|cmake_install.cmake|CTestTestfile.cmake|\
    .ninja_deps|.ninja_log|Testing|consumer|qel_uart|_deps) ;;
    *) fail "the library left $(basename "$entry") in the host's build folder" ;;
    esac
done

for n in $(seq 1 16); do export QEL_UART_COM$n=/nonexistent/qel-uart-test; done
"$build/consumer"

if [ "$mode" = subdirectory ]; then
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    for f in lib/libqel_uart.so.0 include/qel_uart/qel_uart.h lib/cmake/qel_uart/qel_uartConfig.cmake; do
        [ -e "$prefix/$f" ] || fail "the host's install holds no $f"
    done
fi
echo "the library as a $mode of a host project passed"
