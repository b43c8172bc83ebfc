#!/usr/bin/env bash
# Builds the library and its benchmarks (Release) in build/bench and runs them
# all: the microbenchmarks, then the end-to-end runs of this library, pySerial
# and libserialport over pseudo-terminals, and of this library and pySerial
# across ser2net on the loopback address. Prints one table of figures and
# ratios, and leaves it as Markdown in build/bench/results.md and every figure
# in build/bench/results.json. Takes about 25 minutes (streams of 60 s;
# --seconds S shortens them); --quick takes about three.
# Not part of the tests. Needs root for apt-get the first time.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
bash tools/install-deps.sh "${QEL_BENCH_PACKAGES[@]}"

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQEL_UART_BENCH=ON -DQEL_UART_TESTS=OFF -DQEL_UART_TOOLS=OFF >/dev/null
cmake --build build/bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# Debian's interpreter, for which python3-serial installs pySerial.
exec /usr/bin/python3 bench/run.py --build build/bench \
    --markdown build/bench/results.md --json build/bench/results.json "$@"
