#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS seconds
# (default 5) over its seed corpus in tests/fuzz/corpus/<target>/. New inputs found go to a
# scratch corpus under build-fuzz/corpus/, never into the repository; crashing inputs go to
# build-fuzz/crashes/. Exit 1 when a target crashes.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# FUZZ_JOBS=N runs N fuzzing processes per target (default 1; keep it small on a shared box).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
shift || true
jobs=${FUZZ_JOBS:-1}
# Undefined behaviour is a finding like a crash, not a line in a log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTW_FUZZ=ON -DTW_TESTS=OFF >/dev/null
cmake --build build-fuzz -j 4 >build-fuzz.log 2>&1 || { cat build-fuzz.log; exit 1; }
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in tests/fuzz/fuzz_*.cpp tests/fuzz/reader_*.cpp; do
        targets+=("$(basename "$f" .cpp)")
    done
fi
status=0
for t in "${targets[@]}"; do
    [ -x "build-fuzz/tests/fuzz/$t" ] || { echo "fuzz $t: no such target"; status=1; continue; }
    seeds="tests/fuzz/corpus/$t"
    work="build-fuzz/corpus/$t"
    log="build-fuzz/$t.log"
    mkdir -p "$work" "build-fuzz/crashes"
    cp -n "$seeds"/* "$work"/ 2>/dev/null || true
    crashes_before=$(ls build-fuzz/crashes | grep -c "^$t-" || true)
    parallel=()
    [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
    # With -jobs libFuzzer writes one log per job into the working directory.
    if (cd build-fuzz && "./tests/fuzz/$t" -max_total_time="$secs" -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="crashes/$t-" -print_final_stats=1 \
        "${parallel[@]}" "corpus/$t") >"$log" 2>&1 &&
        [ "$(ls build-fuzz/crashes | grep -c "^$t-" || true)" = "$crashes_before" ]; then
        [ "$jobs" -gt 1 ] && cat build-fuzz/fuzz-*.log >>"$log" && rm -f build-fuzz/fuzz-*.log
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" |
            awk '{ n += $2 } END { print n + 0 }')
        echo "fuzz $t: ${secs}s x $jobs, $runs runs, no crash"
    else
        [ "$jobs" -gt 1 ] && cat build-fuzz/fuzz-*.log >>"$log" 2>/dev/null && rm -f build-fuzz/fuzz-*.log
        echo "fuzz $t: CRASH (see $log and build-fuzz/crashes/)"
        tail -40 "$log"
        status=1
    fi
done
exit $status
