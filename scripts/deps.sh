#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, if any is missing.
set -euo pipefail

VD_PACKAGES=(cmake ninja-build g++ pkg-config libjsoncpp-dev libssl-dev zlib1g-dev libgtest-dev libgmock-dev
             libbenchmark-dev clang libclang-rt-dev iproute2 util-linux procps)

vd_install_deps() {
    local missing=()
    for p in "${VD_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "== installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        export DEBIAN_FRONTEND=noninteractive
        $sudo apt-get update -qq
        $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# vd_build <build dir> [extra cmake args...]
vd_build() {
    local dir=$1
    shift
    cmake -S "$VD_SOURCE" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}
