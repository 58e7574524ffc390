#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, every library instrumented) in build-fuzz/,
# replays the seed corpora and the kept regression inputs, and fuzzes each target for a given
# time. A new crash, leak, timeout or out-of-memory input is copied to fuzz/regressions/<target>/
# and makes the script fail: fix it, keep the file, and it is replayed from then on.
#
#   scripts/fuzz.sh --replay                 # build, replay corpora and regressions
#   scripts/fuzz.sh --time 60                # build, replay, then 60 s per target, 2 at a time
#   scripts/fuzz.sh --time 1800 --jobs 2 codec link_receive
#   scripts/fuzz.sh --merge                  # minimise the working corpora into fuzz/corpus/
#
# The working corpus of each target grows in build-fuzz/corpus/<target>/ across runs (the seeds in
# fuzz/corpus/<target>/ are read, never written); logs are in build-fuzz/logs/.
set -euo pipefail
VD_SOURCE=$(cd "$(dirname "$0")/.." && pwd)
cd "$VD_SOURCE"
. scripts/deps.sh

build=build-fuzz
time_per_target=0
jobs=2
replay=0
merge=0
targets=()
while (($#)); do
    case $1 in
        --time) time_per_target=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --replay) replay=1; shift ;;
        --merge) merge=1; shift ;;
        --build-dir) build=$2; shift 2 ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
((time_per_target > 0)) && replay=1  # a campaign starts from inputs known to pass

# Flags of single targets: the codec's stream scan dumps the whole buffer on every failed
# candidate, so longer inputs only slow it down.
declare -A target_flags=([codec]="-max_len=512")
# Dictionaries: fuzz/dict/<target>.dict, else the one named here, else that of the target's first
# word (command_request -> command.dict).
declare -A target_dict=([codec]=link)

vd_install_deps
echo "== [fuzz] build ($build)"
CC=clang CXX=clang++ cmake -S "$VD_SOURCE" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVD_FUZZ=ON -DVD_BUILD_TESTS=OFF -DVD_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_all

if ((${#targets[@]} == 0)); then
    for binary in "$build"/bin/fuzz_*; do targets+=("$(basename "$binary" | sed 's/^fuzz_//')"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
failed=()

dictionary_of() {
    local t=$1
    for d in "fuzz/dict/$t.dict" "fuzz/dict/${target_dict[$t]:-none}.dict" "fuzz/dict/${t%%_*}.dict"; do
        [ -f "$d" ] && { echo "-dict=$d"; return; }
    done
}

# Every seed and every kept regression input must run clean.
replay_target() {
    local t=$1 inputs=()
    for dir in "fuzz/corpus/$t" "fuzz/regressions/$t"; do
        [ -d "$dir" ] || continue
        while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f -print0 | sort -z)
    done
    ((${#inputs[@]})) || return 0
    echo "== [fuzz] replay $t: ${#inputs[@]} inputs"
    if ! "$build/bin/fuzz_$t" ${target_flags[$t]:-} "${inputs[@]}" >"$build/logs/$t.replay.log" 2>&1; then
        echo "== [fuzz] replay $t FAILED (see $build/logs/$t.replay.log)"
        tail -n 40 "$build/logs/$t.replay.log"
        return 1
    fi
}

# Fuzzes one target; new crash inputs go to fuzz/regressions/<target>/.
fuzz_target() {
    local t=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1" log="$build/logs/$1.log"
    mkdir -p "$corpus" "$artifacts"
    local rc=0
    nice -n 10 "$build/bin/fuzz_$t" ${target_flags[$t]:-} $(dictionary_of "$t") \
        -max_total_time="$time_per_target" -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
    local found=0
    for f in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
        [ -e "$f" ] || continue
        mkdir -p "fuzz/regressions/$t"
        cp "$f" "fuzz/regressions/$t/" && rm -f "$f"
        echo "== [fuzz] $t found $(basename "$f") -> fuzz/regressions/$t/"
        found=1
    done
    local last units
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    units=$(grep -E 'stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
    echo "== [fuzz] $t: ${units:-?} executions; ${last:-no progress line}"
    if ((found || rc != 0)); then
        grep -E 'ERROR|SUMMARY|property violated|runtime error' "$log" | head -n 20 || true
        ((found)) || { echo "== [fuzz] $t ended with status $rc"; tail -n 20 "$log"; }
        return 1
    fi
}

for t in "${targets[@]}"; do
    [ -x "$build/bin/fuzz_$t" ] || { echo "no target fuzz_$t" >&2; exit 2; }
done

if ((replay)); then
    for t in "${targets[@]}"; do replay_target "$t" || failed+=("replay $t"); done
fi

if ((time_per_target > 0)); then
    echo "== [fuzz] ${time_per_target}s per target, $jobs at a time"
    running=()
    names=()
    for t in "${targets[@]}"; do
        while ((${#running[@]} >= jobs)); do
            if ! wait "${running[0]}"; then failed+=("fuzz ${names[0]}"); fi
            running=("${running[@]:1}")
            names=("${names[@]:1}")
        done
        fuzz_target "$t" &
        running+=($!)
        names+=("$t")
    done
    for i in "${!running[@]}"; do
        if ! wait "${running[$i]}"; then failed+=("fuzz ${names[$i]}"); fi
    done
fi

if ((merge)); then
    for t in "${targets[@]}"; do
        [ -d "$build/corpus/$t" ] || continue
        echo "== [fuzz] merge $t into fuzz/corpus/$t"
        mkdir -p "fuzz/corpus/$t"
        "$build/bin/fuzz_$t" ${target_flags[$t]:-} -merge=1 "fuzz/corpus/$t" "$build/corpus/$t" \
            >"$build/logs/$t.merge.log" 2>&1 || failed+=("merge $t")
    done
fi

if ((${#failed[@]})); then
    echo "== [fuzz] FAILED: ${failed[*]}"
    exit 1
fi
echo "== [fuzz] passed"
