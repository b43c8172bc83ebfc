#!/usr/bin/env bash
# Runs a Windows program under Wine in the session of session.sh; CTest's
# emulator for the MinGW build and its test listing.
if [ -z "${QEL_WINE_SESSION:-}" ]; then
    echo "Windows programs run inside a Wine session: bash tests/wine/session.sh ctest ..." >&2
    exit 1
fi
exec wine "$@"
