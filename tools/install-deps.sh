#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Does nothing when everything is there already; otherwise it needs root
# (apt-get), and without root it names the packages and stops. While another
# apt run holds the package lock it waits for it, up to QEL_APT_LOCK_WAIT
# seconds (600 by default).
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
# Another apt run (an unattended upgrade, a second shell) holds the package
# lock for a while: apt waits up to this many seconds for it, on its own
# clock, instead of giving up at once.
lock_wait=${QEL_APT_LOCK_WAIT:-600}
apt-get -o DPkg::Lock::Timeout="$lock_wait" update -qq
apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
