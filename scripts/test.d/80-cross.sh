#!/usr/bin/env bash
# Cross build for the board (AArch64), its unit tests under emulation and its Debian package;
# then the amd64 package of the normal build that ./test.sh made before the stages.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
bash scripts/cross.sh
if [ -f build/CMakeCache.txt ]; then
    echo "== [cross] Debian package (amd64, build/)"
    rm -rf build/packages
    (cd build && cpack -G DEB -B packages >/dev/null)
    bash packaging/check-debs.sh build/packages amd64
fi
echo "== [cross] stage took $((SECONDS - start)) s"
