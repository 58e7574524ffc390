#!/usr/bin/env bash
# Builds the service, the tools, the unit tests and the benchmarks for the product's AArch64 control
# board with Debian's cross compiler (build-aarch64/), runs the unit tests under user-mode emulation
# (qemu-aarch64 through ctest), and builds and checks the arm64 Debian package.
#
#   scripts/cross.sh                    install what is missing, build, test, package
#   VD_CROSS_TESTS=0 scripts/cross.sh   build and package only
#   VD_CROSS_CTEST_ARGS='-R Frame' ...  choose the emulated tests (default: every test but the
#                                       system tests, which start whole processes)
set -euo pipefail
VD_SOURCE=$(cd "$(dirname "$0")/.." && pwd)
cd "$VD_SOURCE"
. scripts/deps.sh

build=${VD_CROSS_BUILD:-build-aarch64}
ctest_args=${VD_CROSS_CTEST_ARGS:--LE ^system\$}
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

step_start=$SECONDS
step() {  # step <name>: prints how long the previous step took
    echo "== [cross] $1 (previous step $((SECONDS - step_start)) s)"
    step_start=$SECONDS
}

step "toolchain and arm64 packages"
# The board's libraries come from Debian's arm64 archive of the same release (multiarch).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
fi
vd_install_deps g++-aarch64-linux-gnu libjsoncpp-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 \
    libgmock-dev:arm64 qemu-user file binutils dpkg-dev
# Benchmarks are built for the board only when Debian's arm64 Google Benchmark installs.
benchmarks=ON
vd_install_deps libbenchmark-dev:arm64 || benchmarks=OFF

step "build ($build)"
vd_build "$build" -DCMAKE_TOOLCHAIN_FILE="$VD_SOURCE/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_BUILD_TESTS=ON -DVD_BUILD_BENCHMARKS=$benchmarks
file "$build"/bin/virtual_device
file -b "$build"/bin/virtual_device | grep -q 'ELF 64-bit.*ARM aarch64' || {
    echo "== [cross] $build/bin/virtual_device is not an AArch64 executable"
    exit 1
}

if [ "${VD_CROSS_TESTS:-1}" != 0 ]; then
    step "unit tests under qemu-aarch64 (ctest $ctest_args)"
    # shellcheck disable=SC2086 # ctest_args holds several arguments
    (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600 $ctest_args)
    if [ -x "$build/bin/vd_benchmarks" ]; then
        step "benchmarks start under qemu-aarch64 (listed, not measured)"
        # The emulator command of the toolchain file, as ctest runs the tests.
        IFS=';' read -r -a emulator < <(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$build/CMakeCache.txt")
        "${emulator[@]}" "$build/bin/vd_benchmarks" --benchmark_list_tests=true | tail -n 3
    fi
fi

step "Debian package (arm64)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B packages >/dev/null)
packaging/check-deb.sh "$build"/packages/*_arm64.deb arm64
step "done"
