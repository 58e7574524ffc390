#!/usr/bin/env bash
# Checks the two packages a cpack run makes (the board's and the tools'), each with check-deb.sh.
#   packaging/check-debs.sh <packages dir> <arm64|amd64>
set -euo pipefail
dir=$1
arch=$2
here=$(cd "$(dirname "$0")" && pwd)
for package in virtual-device virtual-device-tools; do
    debs=("$dir/${package}_"*"_$arch.deb")
    if [ ! -f "${debs[0]}" ] || ((${#debs[@]} != 1)); then
        echo "check-debs: expected one ${package}_*_$arch.deb in $dir" >&2
        exit 1
    fi
    bash "$here/check-deb.sh" "${debs[0]}" "$arch"
done
