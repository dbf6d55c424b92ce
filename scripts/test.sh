#!/usr/bin/env bash
# Runs every test: installs what is missing, builds twice (a normal build and one with
# AddressSanitizer + UndefinedBehaviorSanitizer), and runs the unit tests (CTest), the
# protocol tests (pytest) and short fuzzing runs against each build, and the .deb packages'
# smoke test against the normal build.
# Usage: scripts/test.sh [--quick]   (--quick: the normal build only)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
jobs=$(nproc)
# Protocol tests mostly wait on sockets and timers, so a small machine still runs four.
test_jobs=$(( jobs < 4 ? 4 : jobs ))

builds=("build:-DTW_SANITIZE=OFF" "build-asan:-DTW_SANITIZE=ON")
if [ "${1:-}" = "--quick" ]; then builds=("build:-DTW_SANITIZE=OFF"); fi

# Protocol tests run in a private network namespace when one can be had, so the fake
# mail exchangers on 127.0.0.x:25 collide with nothing on the machine.
in_netns() {
    if unshare -n true 2>/dev/null; then
        unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
    else
        "$@"
    fi
}

failed=0
summary=()

# Every tracked C and C++ source is kept in the repository's clang-format style.
echo "== format check"
unformatted=$(git ls-files '*.c' '*.cpp' '*.h' | while read -r f; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"
done)
if [ -n "$unformatted" ]; then
    printf 'not formatted (run clang-format -i): %s\n' $unformatted
    failed=1; summary+=("format check failed")
fi

for entry in "${builds[@]}"; do
    dir=${entry%%:*}
    flags=${entry#*:}
    echo "== $dir: configure and build"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags >/dev/null
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }

    echo "== $dir: unit tests"
    if ! in_netns ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300; then
        failed=1; summary+=("$dir unit tests failed")
    fi

    echo "== $dir: protocol tests"
    set +e
    TW_BUILD_DIR="$root/$dir" in_netns /usr/bin/python3 -m pytest -q -p no:cacheprovider \
        -n "$test_jobs" tests/protocol
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then failed=1; summary+=("$dir protocol tests failed"); fi
done

# The .deb packages, installed into a scratch root, with a host built against them.
echo "== build: package smoke test"
if ! bash tests/package/smoke.sh build; then failed=1; summary+=("package smoke test failed"); fi

if [ "${1:-}" != "--quick" ]; then
    # Races between host threads and the server thread: the threads test under TSan.
    echo "== build-tsan: thread tests"
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TSAN=ON >/dev/null
    cmake --build build-tsan -j "$jobs" >build-tsan.build.log 2>&1 || { cat build-tsan.build.log; exit 1; }
    set +e
    TW_BUILD_DIR="$root/build-tsan" TSAN_OPTIONS="halt_on_error=0 exitcode=66" \
        in_netns /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/protocol/test_threads.py
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then failed=1; summary+=("thread tests under TSan failed"); fi
fi

if [ "${1:-}" != "--quick" ]; then
    echo "== fuzz: short runs"
    if ! bash scripts/fuzz.sh 5; then failed=1; summary+=("fuzzing found a fault"); fi
fi

if [ "$failed" -ne 0 ]; then
    printf '%s\n' "${summary[@]}"
    exit 1
fi
echo "all tests passed"
