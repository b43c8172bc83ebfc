#!/usr/bin/env bash
# Runs a command inside a Wine session for the Windows suites, for example
#   bash tests/wine/session.sh ctest --preset wine-tests
#   QEL_WINE_ARCH=win64 bash tests/wine/session.sh ctest --preset windows-dll-x64
# The session has a Wine prefix of its own (made on first use): a 32-bit one
# under build/wine, or with QEL_WINE_ARCH=win64 one under build/wine64 that
# runs x64 programs (and 32-bit ones beside them) through Wine's 64-bit
# loader, which Debian's wine64 package brings. It has pseudo-terminal pairs
# joined by socat: COM n (1 to 16) is one end, which the library opens, and
# COM n+100 is the other end, where a test plays the device;
# QEL_UART_DEVICE_COM<n> names it to the test. Wine and the relays are
# stopped when the command ends, however it ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
arch=${QEL_WINE_ARCH:-win32}
case $arch in
win32) state=${QEL_WINE_STATE:-$root/build/wine} ;;
win64) state=${QEL_WINE_STATE:-$root/build/wine64} ;;
*) echo "wine session: QEL_WINE_ARCH is win32 or win64, not '$arch'" >&2; exit 2 ;;
esac
lines=$state/lines
device_offset=100

export WINEPREFIX=$state/prefix
export QEL_WINE_ARCH=$arch
export WINEDEBUG=${WINEDEBUG:--all}
# No prompts to install Wine's .NET and HTML engines into a new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
export QEL_WINE_SESSION=1

relays=()
command=""
cleanup() {
    if [ -n "$command" ]; then kill -TERM -- "-$command" 2>/dev/null || true; fi
    wineserver -k 2>/dev/null || true
    if ((${#relays[@]})); then
        kill "${relays[@]}" 2>/dev/null || true
        wait "${relays[@]}" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "wine session: $*" >&2; exit 1; }

mkdir -p "$lines"
for n in $(seq 1 16); do
    d=$((n + device_offset))
    rm -f "$lines/com$n" "$lines/com$d"
    # Both ends raw before anyone opens them, so the tty never echoes or
    # translates a byte.
    socat pty,raw,echo=0,link="$lines/com$n" pty,raw,echo=0,link="$lines/com$d" \
        2>>"$state/socat.log" &
    relays+=($!)
done
for _ in $(seq 100); do
    missing=0
    for n in $(seq 1 16); do
        [ -e "$lines/com$n" ] && [ -e "$lines/com$((n + device_offset))" ] || missing=1
    done
    ((missing)) || break
    sleep 0.1
done
((missing == 0)) || fail "socat made no pseudo-terminal pairs (see $state/socat.log)"

# With the 64-bit loader installed, Wine makes a 64-bit prefix unless told
# otherwise; each session keeps the kind it was made for, and a prefix of the
# other kind (made before wine64 was installed, or after) is made again.
if [ "$arch" = win64 ] && [ ! -x /usr/lib/wine/wine64 ]; then
    fail "no 64-bit Wine loader (/usr/lib/wine/wine64): apt-get install wine64"
fi
if [ -e "$WINEPREFIX/system.reg" ] && ! grep -qx "#arch=$arch" "$WINEPREFIX/system.reg"; then
    echo "wine session: $WINEPREFIX is not a $arch prefix; making it again"
    rm -rf "$WINEPREFIX"
fi
if [ ! -e "$WINEPREFIX/system.reg" ]; then
    echo "wine session: making the $arch Wine prefix $WINEPREFIX"
    WINEARCH=$arch wineboot -i >"$state/wineboot.log" 2>&1 ||
        fail "wineboot failed (see $state/wineboot.log)"
    wineserver -w
fi

# Wine's mount manager links dosdevices/comN at start-up: to the paths this
# key names, and the machine's own serial ports to the numbers left over.
{
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n'
    for n in $(seq 1 16); do
        d=$((n + device_offset))
        printf '"COM%d"="%s"\n"COM%d"="%s"\n' "$n" "$lines/com$n" "$d" "$lines/com$d"
    done
} >"$state/ports.reg"
wine regedit /S "$state/ports.reg" || fail "cannot write the COM port mapping"
wineserver -k 2>/dev/null || true
wineserver -w

# One server for the whole session, so each program starts quickly.
wineserver -p
wine cmd /c exit || fail "Wine does not start"
for n in $(seq 1 16); do
    for c in $n $((n + device_offset)); do
        [ "$(readlink "$WINEPREFIX/dosdevices/com$c")" = "$lines/com$c" ] ||
            fail "COM$c is not mapped to $lines/com$c"
    done
    export "QEL_UART_DEVICE_COM$n=$((n + device_offset))"
done

# The command runs as a job of its own, so that an interrupt reaches this
# script at once and stops the command's whole process group.
set -m
"$@" &
command=$!
status=0
wait "$command" || status=$?
command=""
exit $status
