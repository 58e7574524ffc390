#!/usr/bin/env bash
# Builds the service, the tools, the unit tests and the benchmarks for the product's AArch64 control
# board with Debian's cross compiler (build-aarch64/), runs the unit tests under user-mode emulation
# (qemu-aarch64 through ctest), and builds and checks the arm64 Debian package.
#
#   scripts/cross.sh                    install what is missing, build, test, package
#   VD_CROSS_TESTS=0 scripts/cross.sh   build and package only
#   VD_CROSS_CTEST_ARGS='-R Frame' ...  choose the emulated tests (default: every test but those
#                                       that start the built programs as child processes: the
#                                       system tests and vdctl's; without a binfmt handler an
#                                       AArch64 child cannot be started)
set -euo pipefail
VD_SOURCE=$(cd "$(dirname "$0")/.." && pwd)
cd "$VD_SOURCE"
. scripts/deps.sh

build=${VD_CROSS_BUILD:-build-aarch64}
default_ctest_args='-LE ^system$ -E ^VdctlTest\.'
ctest_args=${VD_CROSS_CTEST_ARGS:-$default_ctest_args}
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

step_start=$SECONDS
step() {  # step <name>: prints how long the previous step took
    echo "== [cross] $1 (previous step $((SECONDS - step_start)) s)"
    step_start=$SECONDS
}

# The board's service starts under emulation with its fixed paths below a sandbox root (VD_ROOT)
# and its ports in a private network namespace, answers the board's vdctl, and writes its dated
# log. The directories are made as the systemd unit makes them on the board.
smoke_service() {
    local sandbox service reply="" day i
    sandbox=$(mktemp -d /tmp/vd-cross.XXXXXX)
    # The call service's socket lives in tmp/; multicast DNS, which start-up opens before the
    # command service, needs an IPv4 interface besides loopback: a veth pair in the namespace.
    mkdir -p "$sandbox/userdata/vorn/logs/virtual_device" "$sandbox/userdata/vorn/logs/base_protocol" \
        "$sandbox/tmp"
    unshare --net sh -c 'ip link set lo up && ip link add vdx0 type veth peer name vdx1 &&
        ip addr add 10.89.0.1/24 dev vdx0 && ip link set vdx0 up && ip link set vdx1 up &&
        exec "$@"' virtual_device \
        env VD_ROOT="$sandbox" "${emulator[@]}" "$build/bin/virtual_device" >"$sandbox/stdout" 2>&1 &
    service=$!
    # Start-up under emulation takes seconds; poll for 60 s at most. vdctl joins the service's
    # namespace only once it is a private one, so it never reaches a host's port 11087.
    for ((i = 0; i < 300; i++)); do
        kill -0 "$service" 2>/dev/null || break
        if [ "$(readlink "/proc/$service/ns/net")" != "$(readlink /proc/self/ns/net)" ] &&
            reply=$(nsenter --net="/proc/$service/ns/net" "${emulator[@]}" "$build/bin/vdctl" \
                '{"module":"basic","command":"state"}' 2>/dev/null); then
            break
        fi
        sleep 0.2
    done
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
    day=$(date -u +%F)
    echo "vdctl: $reply"
    local ok=1
    grep -q '"command":"state"' <<<"$reply" || { echo "== [cross] no state reply from the service"; ok=0; }
    grep -qs "Start virtual device" "$sandbox/userdata/vorn/logs/virtual_device/$day.log" ||
        grep -qs "Start virtual device" "$sandbox/userdata/vorn/logs/virtual_device/"*.log ||
        { echo "== [cross] no application log in $sandbox/userdata/vorn/logs/virtual_device/"; ok=0; }
    if ((!ok)); then
        echo "== [cross] service output:"
        tail -n 40 "$sandbox/stdout"
    fi
    rm -rf "$sandbox"
    ((ok))
}

step "toolchain and arm64 packages"
# The board's libraries come from Debian's arm64 archive of the same release (multiarch).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
fi
vd_install_deps g++-aarch64-linux-gnu libjsoncpp-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64 \
    libsystemd-dev:arm64 \
    libgmock-dev:arm64 qemu-user file binutils dpkg-dev iproute2 util-linux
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
    # The emulator command of the toolchain file, as ctest runs the tests.
    IFS=';' read -r -a emulator < <(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$build/CMakeCache.txt")
    if [ -x "$build/bin/vd_benchmarks" ]; then
        step "benchmarks start under qemu-aarch64 (listed, not measured)"
        "${emulator[@]}" "$build/bin/vd_benchmarks" --benchmark_list_tests=true | tail -n 3
    fi
    step "service and vdctl under qemu-aarch64 (sandbox root, private network namespace)"
    smoke_service
fi

step "Debian package (arm64)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B packages >/dev/null)
bash packaging/check-debs.sh "$build"/packages arm64
step "done"
