#!/usr/bin/env bash
# Runs the ABI host under Wine (inside tests/wine/session.sh) with Wine's
# debugger-output channel on, then checks the entry point's debugger line:
# first and last on the main thread (load, unload), and exactly twice on every
# other thread the host names (start, end).
# The host also opens a line across the network, rfc2217://127.0.0.1:PORT,
# served by ser2net on the pseudo-terminal behind the session's COM12
# (tests/wine/with-ser2net.sh; the host skips that part where ser2net is
# missing).
set -euo pipefail
host=$1 dll=$2 work=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${QEL_WINE_SESSION:-}" ]; then
    echo "run inside a Wine session: bash tests/wine/session.sh ctest --preset windows-dll" \
        "(QEL_WINE_ARCH=win64 ... --preset windows-dll-x64 for x64)" >&2
    exit 1
fi
# An x64 host runs in a session with a 64-bit prefix; its class members have
# the x64 names.
machine=$(llvm-readobj --file-headers "$host" | sed -n 's/^ *Machine: \([A-Z0-9_]*\).*/\1/p')
if [ "$machine" = IMAGE_FILE_MACHINE_AMD64 ]; then
    if [ "${QEL_WINE_ARCH:-}" != win64 ]; then
        echo "an x64 host runs in a 64-bit Wine session: QEL_WINE_ARCH=win64 bash" \
            "tests/wine/session.sh ctest --preset windows-dll-x64" >&2
        exit 1
    fi
    allocation=('??2CQel_Uart@@SAPEAX_K@Z' '??3CQel_Uart@@SAXPEAX@Z' '??_UCQel_Uart@@SAPEAX_K@Z'
        '??_VCQel_Uart@@SAXPEAX@Z')
else
    allocation=('??2CQel_Uart@@SAPAXI@Z' '??3CQel_Uart@@SAXPAX@Z' '??_UCQel_Uart@@SAPAXI@Z'
        '??_VCQel_Uart@@SAXPAX@Z')
fi
rm -rf "$work"
mkdir -p "$work"
# The loader finds the DLL beside the program.
cp "$host" "$dll" "$work/"
# Wine's loader has failed, rarely and only on a loaded machine, to start a
# program at all, falling back to the shell ("ShellExecuteEx failed"): then
# nothing of the host ran, and it is started once more.
for attempt in 1 2; do
    status=0
    WINEDEBUG=-all,+debugstr bash "$here/../wine/with-ser2net.sh" 12 "$work/$(basename "$host")" \
        >"$work/host.out" 2>"$work/debug.err" || status=$?
    grep -qs 'ShellExecuteEx failed' "$work/host.out" "$work/debug.err" || break
    echo "wine did not start the host (attempt $attempt)"
done
cat "$work/host.out"
failed=0
fail() { echo "FAIL $*"; failed=1; }
((status == 0)) || fail "the abi host exited with $status"

# Thread ids in lower-case hex without leading zeros.
normal() { while read -r tid; do printf '%x\n' "$((16#$tid))"; done; }
# Wine writes each line as <thread id>:warn:debugstr:OutputDebugStringA "<text>".
grep -F 'OutputDebugStringA "send send  data\r\n"' "$work/debug.err" |
    sed 's/:.*//' | normal >"$work/line-threads" || true
main=$(sed -n 's/^main //p' "$work/host.out" | normal)
named=$(sed -n 's/^thread //p' "$work/host.out" | normal | sort -u)
count_of() { grep -cx "$1" "$work/line-threads" || true; }

[ -n "$main" ] || fail "the host named no main thread"
[ "$(head -n 1 "$work/line-threads")" = "$main" ] || fail "the first line (load) is not the main thread's"
[ "$(tail -n 1 "$work/line-threads")" = "$main" ] || fail "the last line (unload) is not the main thread's"
[ "$(count_of "$main")" = 2 ] || fail "main thread $main wrote the line $(count_of "$main") times, not 2"
for tid in $named; do
    [ "$(count_of "$tid")" = 2 ] || fail "thread $tid wrote the line $(count_of "$tid") times, not 2"
done
printf '%s\n' "$main" "$named" >"$work/known-threads"
others=$(sort -u "$work/line-threads" | grep -vxFf "$work/known-threads" | paste -sd' ' || true)
[ -z "$others" ] || fail "lines from threads the host did not start: $others"
# The host's new and delete of the class are the DLL's own allocation
# functions, whatever runtime the host has: its import table says so.
imports=$(llvm-readobj --coff-imports "$host" | sed -n 's/^ *Symbol: \([^ ]*\).*/\1/p')
for symbol in "${allocation[@]}"; do
    grep -qxF "$symbol" <<<"$imports" || fail "the host does not import $symbol from the DLL"
done
if ((failed)); then
    echo "threads of the debugger lines, in order:"; cat "$work/line-threads"
    exit 1
fi
echo "ok   the entry point wrote its line $(wc -l <"$work/line-threads") times:" \
    "load and unload, and start and end of $(echo "$named" | wc -l) threads"
