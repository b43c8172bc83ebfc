#!/usr/bin/env bash
# Makes the Windows zip from the Microsoft-ABI build with cpack, checks what it
# holds, builds a host from the unpacked zip alone (zip_host/) and runs it
# under Wine with the DLL from the zip: the ABI host's checks and its debugger
# line check (tests/abi_host/run.sh). With the MinGW build there, the zip also
# holds qel-uart.exe, which must run. Inside tests/wine/session.sh (with
# QEL_WINE_ARCH=win64 for the x64 zip). SYSTEM is win32 or win64, the zip's
# name ends in it; TOOLCHAIN is the toolchain file that the host is built with.
#   zip.sh BUILD SOURCE WORK VERSION SYSTEM TOOLCHAIN [TOOL_BUILD]
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 system=$5 toolchain=$6 tool_build=${7:-}
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack made no zip"; }
zip=$work/packages/qel_uart-$version-$system.zip
[ -f "$zip" ] || { ls "$work/packages"; fail "no $(basename "$zip")"; }
unzip -q "$zip" -d "$work/unpacked"
root=$work/unpacked/qel_uart-$version-$system
unzip -Z1 "$zip" | grep -v '/$'

wanted=(LICENSE README.md doc/windows-dll.md doc/companion.md doc/framing.md doc/benchmarks.md
        doc/python.md doc/network.md bin/qel_uart.dll lib/qel_uart.lib lib/cmake/qel_uart/qel_uartConfig.cmake
        example/example_host.cpp example/CMakeLists.txt)
for h in "$source"/include/qel_uart/*.h; do wanted+=("include/qel_uart/$(basename "$h")"); done
tool_there=0
if [ -n "$tool_build" ] && [ -e "$tool_build/tools/qel-uart/cmake_install.cmake" ]; then
    tool_there=1
    wanted+=(bin/qel-uart.exe)
else
    echo "note: no MinGW build at '$tool_build', so no qel-uart.exe is looked for"
fi
for f in "${wanted[@]}"; do [ -f "$root/$f" ] || fail "the zip holds no $f"; done
# Its read-me is the Windows one, and every guide that a guide or the read-me
# links is in the zip.
grep -q '^# qel_uart for Windows' "$root/README.md" || fail "the zip's README.md is not the Windows one"
for page in "$root/README.md" "$root"/doc/*.md; do
    for link in $(grep -o '([A-Za-z_./-]*\.md' "$page" | tr -d '('); do
        [ -f "$(dirname "$page")/$link" ] || fail "$(basename "$page") links $link, which the zip lacks"
    done
done

cmake -S "$source/tests/package/zip_host" -B "$work/host" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root" >"$work/host-configure.log" 2>&1 ||
    { cat "$work/host-configure.log"; fail "the zip host does not configure"; }
cmake --build "$work/host" >"$work/host-build.log" 2>&1 ||
    { cat "$work/host-build.log"; fail "the zip host does not build"; }
# Nothing of the source tree's public headers went into the host's build.
! grep -F -- "$source/include" "$work/host/build.ninja" >/dev/null ||
    fail "the zip host was compiled with the source tree's headers"

# The example host is the README's, and its CMakeLists finds the library in
# the zip it comes in, with no prefix given. (Building it needs a Windows C
# runtime, which the freestanding toolchain here has not.)
cmp -s "$source/tools/example_host.cpp" "$root/example/example_host.cpp" ||
    fail "the zip's example host is not tools/example_host.cpp"
cmake -S "$root/example" -B "$work/example" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release >"$work/example-configure.log" 2>&1 ||
    { cat "$work/example-configure.log"; fail "the zip's example does not configure"; }
grep -F -- "$root/bin/qel_uart.dll" "$work/example/build.ninja" >/dev/null ||
    fail "the zip's example does not take the zip's DLL"

bash "$source/tests/abi_host/run.sh" "$work/host/zip_host.exe" "$root/bin/qel_uart.dll" "$work/run"

if ((tool_there)); then
    out=$(wine "$root/bin/qel-uart.exe" checksum vamo 10 20 30 40 50 60 70 80 90 A0 6A 1C 01 02 03 | tr -d '\r')
    grep -x 'Check_Vamo: good' <<<"$out" >/dev/null || { echo "$out"; fail "qel-uart.exe from the zip"; }
fi
echo "Windows zip passed"
