#!/usr/bin/env bash
# Fuzzing stage of ./test.sh: builds the libFuzzer targets (build-fuzz/), replays every seed and
# every kept regression input, then fuzzes each target briefly (VD_FUZZ_SECONDS per target,
# 60 by default, two at a time). A new crash input lands in fuzz/regressions/<target>/ and fails
# the stage. Longer campaigns: scripts/fuzz.sh --time <seconds>.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/fuzz.sh --time "${VD_FUZZ_SECONDS:-60}" --jobs 2
