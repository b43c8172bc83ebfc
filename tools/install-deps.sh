#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Does nothing when everything is there already; otherwise it needs root
# (apt-get), and without root it names the packages and stops.
set -euo pipefail
missing=()
for pkg in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
((${#missing[@]})) || exit 0
if (($(id -u) != 0)); then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "installing them needs root: run this as root once, or install them with" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
