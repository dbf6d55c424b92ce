#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for SECONDS seconds
# (default 5) over its seed corpus in tests/fuzz/corpus/<target>/. New inputs found go to a
# scratch corpus under build-fuzz/, never into the repository. Exit 1 when a target crashes.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
shift || true
ls tests/fuzz/*.cpp >/dev/null 2>&1 || { echo "no fuzz targets"; exit 0; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTW_FUZZ=ON -DTW_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >build-fuzz.log 2>&1 || { cat build-fuzz.log; exit 1; }
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in tests/fuzz/fuzz_*.cpp tests/fuzz/reader_*.cpp; do
        [ -f "$f" ] && targets+=("$(basename "$f" .cpp)")
    done
fi
status=0
for t in "${targets[@]}"; do
    seeds="tests/fuzz/corpus/$t"
    work="build-fuzz/corpus/$t"
    mkdir -p "$work" "build-fuzz/crashes"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
    if ./build-fuzz/tests/fuzz/"$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="build-fuzz/crashes/$t-" -print_final_stats=1 "$work" \
        >"build-fuzz/$t.log" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/$t.log" | grep -o '[0-9]*$' || echo "?")
        echo "fuzz $t: ${secs}s, $runs runs, no crash"
    else
        echo "fuzz $t: CRASH (see build-fuzz/$t.log and build-fuzz/crashes/)"
        tail -40 "build-fuzz/$t.log"
        status=1
    fi
done
exit $status
