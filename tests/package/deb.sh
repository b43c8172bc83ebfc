#!/usr/bin/env bash
# Makes the Debian packages from the build with cpack, checks what each holds
# and what it depends on, extracts them into a scratch root (dpkg -x) and uses
# them there: host projects through find_package and pkg-config, the tool
# with no LD_LIBRARY_PATH, and its manual page through man.
#   deb.sh BUILD SOURCE WORK CXX VERSION
set -euo pipefail
build=$1 source=$2 work=$3 cxx=$4 version=$5
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL $*"; exit 1; }
unset LD_LIBRARY_PATH

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack made no packages"; }
arch=$(dpkg --print-architecture)
deb() { echo "$work/packages/$1_${version}_$arch.deb"; }
for p in libqel-uart0 libqel-uart-dev qel-uart; do
    [ -f "$(deb $p)" ] || { ls "$work/packages"; fail "no package $p"; }
    dpkg-deb -c "$(deb $p)" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/$p.files"
    echo "$p: $(dpkg-deb -f "$(deb $p)" Depends)"
done

# holds PACKAGE FILE...: the package has each file.
holds() {
    local p=$1; shift
    for f in "$@"; do grep -qx "$f" "$work/$p.files" || fail "$p does not hold $f"; done
}
# lacks PACKAGE PATTERN: no file of the package matches.
lacks() { ! grep -E "$2" "$work/$1.files" || fail "$1 holds files matching $2"; }

holds libqel-uart0 usr/lib/libqel_uart.so.$version usr/lib/libqel_uart.so.0 \
    usr/share/doc/libqel-uart0/copyright
lacks libqel-uart0 '^usr/(include|bin)/|\.so$|cmake|pkgconfig'
holds libqel-uart-dev usr/lib/libqel_uart.so usr/lib/pkgconfig/qel_uart.pc \
    usr/lib/cmake/qel_uart/qel_uartConfig.cmake usr/lib/cmake/qel_uart/qel_uartConfigVersion.cmake \
    usr/share/doc/libqel-uart-dev/copyright
for h in "$source"/include/qel_uart/*.h; do holds libqel-uart-dev "usr/include/qel_uart/$(basename "$h")"; done
lacks libqel-uart-dev '\.so\.|^usr/bin/'
holds qel-uart usr/bin/qel-uart usr/share/man/man1/qel-uart.1 usr/share/doc/qel-uart/copyright
lacks qel-uart '^usr/(lib|include)/'

depends() { dpkg-deb -f "$(deb "$1")" Depends | grep -F "$2" >/dev/null || fail "$1 does not depend on $2"; }
depends libqel-uart-dev "libqel-uart0 (= $version)"
depends qel-uart "libqel-uart0 (= $version)"
depends libqel-uart0 libc6
[ "$(dpkg-deb -f "$(deb libqel-uart0)" Package)" = libqel-uart0 ] || fail "package name"

root=$work/root
for p in libqel-uart0 libqel-uart-dev qel-uart; do dpkg -x "$(deb $p)" "$root"; done

bash "$source/tests/consumer/prefix_hosts.sh" "$root/usr" "$source/tests/consumer/host" "$work/hosts" "$cxx"

# The tool finds the library beside it, through its run path.
tool=$root/usr/bin/qel-uart
loaded=$(ldd "$tool" | awk '$1 == "libqel_uart.so.0" {print $3}')
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$root/usr/lib/libqel_uart.so.$version")" ] ||
    { ldd "$tool"; fail "the tool does not load the packaged library"; }
"$tool" checksum vamo 10 20 30 40 50 60 70 80 90 A0 6A 1C 01 02 03 | grep -x 'Check_Vamo: good' >/dev/null ||
    fail "the packaged tool gives no good verdict for a good Vamo frame"

page=$(man -M "$root/usr/share/man" -w qel-uart) || fail "man finds no page for qel-uart"
[ "$page" = "$root/usr/share/man/man1/qel-uart.1" ] || fail "man found $page"
MANPAGER=cat MANWIDTH=80 man -M "$root/usr/share/man" qel-uart 2>/dev/null | grep -q '^ *qel-uart simulate' ||
    fail "the manual page does not render its synopsis"
echo "Debian packages passed"
