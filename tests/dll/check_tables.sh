#!/usr/bin/env bash
# Reads the export and import tables of the built DLL and compares them with
# what it must hold: exactly the names in the export list, and imports from
# kernel32.dll alone, each one a service that the kernel32 list names. The
# import library beside the DLL must offer the same names to hosts, and a DLL
# without a C runtime must need no static initialisation by one. MACHINE is
# i386 (32-bit Windows) or amd64 (x64): the DLL must be built for it.
#   check_tables.sh DLL EXPORT_LIST KERNEL32_DEF MACHINE
set -euo pipefail
dll=$1 exports=$2 kernel32_def=$3 machine=$4
implib=${dll%.dll}.lib
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

case $machine in
i386) header=IMAGE_FILE_MACHINE_I386 ;;
amd64) header=IMAGE_FILE_MACHINE_AMD64 ;;
*) echo "check_tables.sh: machine must be i386 or amd64, not '$machine'" >&2; exit 2 ;;
esac
found=$(llvm-readobj --file-headers "$dll" | sed -n 's/^ *Machine: \([A-Z0-9_]*\).*/\1/p')
if [ "$found" = "$header" ]; then
    echo "machine: $header"
else
    echo "machine: $found (expected $header)"; status=1
fi

grep -v '^#' "$exports" | sed '/^$/d' | sort >"$work/exports.expected"
llvm-readobj --coff-exports "$dll" | sed -n 's/^ *Name: //p' | sed '/^$/d' | sort >"$work/exports.actual"
if diff -u "$work/exports.expected" "$work/exports.actual" >"$work/exports.diff"; then
    echo "exports: the $(wc -l <"$work/exports.actual") expected names"
else
    echo "exports differ (- expected, + found):"; cat "$work/exports.diff"; status=1
fi

# On 32-bit Windows a C function's symbol carries the C decoration, a leading
# underscore, that its export name has not; x64 has no such decoration.
undecorate() { if [ "$machine" = i386 ]; then sed 's/^_\([A-Za-z]\)/\1/'; else cat; fi; }
llvm-nm --defined-only "$implib" | sed -n 's/.* __imp_//p' | undecorate |
    sort >"$work/implib.actual"
if diff -u "$work/exports.expected" "$work/implib.actual" >"$work/implib.diff"; then
    echo "import library: the same names"
else
    echo "$(basename "$implib") offers other names (- expected, + found):"; cat "$work/implib.diff"
    status=1
fi

llvm-readobj --coff-imports "$dll" >"$work/imports"
dlls=$(sed -n 's/^ *Name: //p' "$work/imports" | tr '[:upper:]' '[:lower:]' | sort -u | paste -sd' ')
if [ "$dlls" = "kernel32.dll" ]; then
    echo "imports: kernel32.dll only"
else
    echo "imports from: $dlls (expected kernel32.dll only)"; status=1
fi
sed -n 's/^ *Symbol: \([^ ]*\).*/\1/p' "$work/imports" | sort -u >"$work/imports.actual"
sed -n 's/^ *\([A-Za-z][A-Za-z0-9_]*\)@[0-9]*$/\1/p' "$kernel32_def" | sort -u >"$work/imports.allowed"
unexpected=$(comm -23 "$work/imports.actual" "$work/imports.allowed" | paste -sd' ')
if [ -n "$unexpected" ]; then
    echo "imports not in $(basename "$kernel32_def"): $unexpected"; status=1
else
    echo "imports: $(wc -l <"$work/imports.actual") kernel32 services, all listed"
fi

# Sections that only a C runtime's start-up code would process.
sections=$(llvm-readobj --sections "$dll" | sed -n 's/^ *Name: \([^ ]*\).*/\1/p' | paste -sd' ')
for runtime_section in .CRT .tls; do
    if [[ " $sections " == *" $runtime_section "* ]]; then
        echo "section $runtime_section present: static initialisation needs a C runtime"; status=1
    fi
done
# x64 code carries the table of every function's frame that the system
# unwinds the stack by.
if [ "$machine" = amd64 ] && [[ " $sections " != *" .pdata "* ]]; then
    echo "no section .pdata: the x64 functions carry no unwind tables"; status=1
fi
echo "sections: $sections"
exit $status
