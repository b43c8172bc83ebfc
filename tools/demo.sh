#!/usr/bin/env bash
# Builds the library and the qel-uart tool, then runs its demo: a simulated
# device and a host on the library, no hardware needed.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/packages.sh
bash tools/install-deps.sh "${QEL_DEFAULT_PACKAGES[@]}"
cmake --preset default >/dev/null
cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target qel-uart >/dev/null
status=0
./build/default/tools/qel-uart/qel-uart demo "$@" || status=$?
echo
echo "The tool is build/default/tools/qel-uart/qel-uart; to have it on PATH as qel-uart:"
echo "  cmake --install build/default --prefix ~/.local    # then ~/.local/bin/qel-uart"
exit $status
