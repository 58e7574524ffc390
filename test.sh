#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, then the whole suite
# again under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, then a
# Release build of the programs.
set -euo pipefail
VD_SOURCE=$(cd "$(dirname "$0")" && pwd)
cd "$VD_SOURCE"
. scripts/deps.sh
vd_install_deps

jobs=$(nproc)
failed=()

run_suite() {  # run_suite <name> <build dir> [cmake args...]
    local name=$1 dir=$2
    shift 2
    echo "== [$name] build ($dir)"
    if ! vd_build "$dir" "$@"; then failed+=("$name build"); return; fi
    echo "== [$name] tests"
    if ! (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600); then
        failed+=("$name tests")
    fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Warnings are errors here; a plain configure leaves them warnings.
run_suite normal build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR=ON
run_suite asan-ubsan build-asan -DCMAKE_BUILD_TYPE=Debug -DVD_SANITIZE=address -DVD_BUILD_BENCHMARKS=OFF -DVD_WERROR=ON
run_suite tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_SANITIZE=thread -DVD_BUILD_BENCHMARKS=OFF -DVD_WERROR=ON
# The optimiser's warnings differ by build type: one Release build (-O3), warnings as errors.
echo "== [release] build (build-release)"
if ! vd_build build-release -DCMAKE_BUILD_TYPE=Release -DVD_WERROR=ON -DVD_BUILD_TESTS=OFF \
        -DVD_BUILD_BENCHMARKS=OFF; then
    failed+=("release build")
fi

# Further stages (system tests, fuzz replay, cross build) live in scripts/test.d/, run in order.
for stage in scripts/test.d/*.sh; do
    [ -e "$stage" ] || continue
    echo "== [stage] $stage"
    if ! bash "$stage"; then failed+=("$stage"); fi
done

if ((${#failed[@]})); then
    echo "== FAILED: ${failed[*]}"
    exit 1
fi
echo "== all tests passed"
