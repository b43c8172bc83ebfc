#!/usr/bin/env bash
# Builds the library and the qel-uart tool, then runs its demo: a simulated
# device and a host on the library, no hardware needed.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
bash tools/install-deps.sh "${QEL_DEFAULT_PACKAGES[@]}"
# The build's output goes to a log, shown when it fails. The targets are
# those the install below puts in place: the library, the tool, the example
# host and the manual pages.
mkdir -p build
log=build/demo-build.log
if ! { cmake --preset default &&
       cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
           --target qel_uart qel-uart qel-uart-example qel-uart-manpage \
               qel-uart-example-manpage; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo.sh: the build failed (its output above, and in $log)" >&2
    exit 1
fi
status=0
./build/default/tools/qel-uart/qel-uart demo "$@" || status=$?
echo
echo "The tool is build/default/tools/qel-uart/qel-uart; to have it on PATH as qel-uart:"
echo "  cmake --install build/default --prefix ~/.local    # then ~/.local/bin/qel-uart"
exit $status
