#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a
# separate host against it through find_package and through pkg-config.
set -euo pipefail
build=$1 source=$2 work=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
bash "$source/prefix_hosts.sh" "$prefix" "$source/host" "$work" "$cxx"
echo "consumer project passed"
