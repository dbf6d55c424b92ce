#!/usr/bin/env bash
# Runs every test: installs what is missing, checks formatting, builds twice (a normal build,
# which clang-tidy also checks, and one with AddressSanitizer + UndefinedBehaviorSanitizer),
# and runs the unit tests (CTest), the protocol tests (pytest) and short fuzzing runs against
# each build, the .deb packages' smoke test against the normal build, and the Windows build
# with its tests under Wine.
# Usage: scripts/test.sh [--quick]   (--quick: the normal build only)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
jobs=$(nproc)
# Protocol tests mostly wait on sockets and timers, so a small machine still runs four.
test_jobs=$(( jobs < 4 ? 4 : jobs ))

# Each build's protocol tests run the server with its own number of event loops: one loop,
# and several sharing the listeners and the mailboxes under the sanitizers.
builds=("build:-DTW_SANITIZE=OFF" "build-asan:-DTW_SANITIZE=ON")
declare -A loops=([build]=1 [build-asan]=4)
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

# A skipped GoogleTest case passes in CTest's eyes; its reason is printed from the log, so a
# check that this machine cannot make is seen, not taken for a pass.
print_skips() {
    awk '/: Skipped$/ { skipping = 1; why = ""; next }
         skipping && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
             sub(/ \([0-9]+ ms\)$/, ""); print $0 ":" why; skipping = 0; next }
         skipping && NF > 0 { why = why " " $0 }
         /^\[  SKIPPED \] row / { print }' "$1/Testing/Temporary/LastTest.log" 2>/dev/null || true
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
# File-private functions are static: an anonymous namespace in the server or reader sources
# would bring the second dialect back (the tests keep theirs for their fixture classes).
anon=$(git grep -nE '(^|[^[:alnum:]_])namespace[[:space:]]*[{]' -- '*.c' '*.cpp' '*.h' ':!tests/' || true)
if [ -n "$anon" ]; then
    printf 'anonymous namespace (make the functions static):\n%s\n' "$anon"
    failed=1; summary+=("format check failed")
fi

# The module table of README.md: each module includes only what its row allows.
echo "== module check"
if ! /usr/bin/python3 scripts/check_modules.py; then
    failed=1; summary+=("module check failed")
fi

for entry in "${builds[@]}"; do
    dir=${entry%%:*}
    flags=${entry#*:}
    echo "== $dir: configure and build"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags >/dev/null
    cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }

    if [ "$dir" = build ]; then
        # The checks of .clang-tidy over every source of this build's compile_commands.json
        # (the libraries, the demo host, the unit tests and the test host), then over the fuzz
        # targets, which only the clang build of scripts/fuzz.sh compiles; any finding fails
        # the run.
        echo "== clang-tidy"
        started=$SECONDS
        CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DTW_FUZZ=ON -DTW_TESTS=OFF >/dev/null
        tidy_rc=0
        run-clang-tidy -quiet -j "$jobs" -p "$dir" >"$dir.clang-tidy.log" 2>&1 || tidy_rc=1
        run-clang-tidy -quiet -j "$jobs" -p build-fuzz "$root/tests/fuzz/" \
            >>"$dir.clang-tidy.log" 2>&1 || tidy_rc=1
        if [ "$tidy_rc" -ne 0 ]; then
            cat "$dir.clang-tidy.log"
            failed=1; summary+=("clang-tidy found problems")
        fi
        echo "clang-tidy: $((SECONDS - started)) s"
    fi

    echo "== $dir: unit tests"
    if ! in_netns ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300; then
        failed=1; summary+=("$dir unit tests failed")
    fi
    print_skips "$dir"

    echo "== $dir: protocol tests"
    set +e
    TW_BUILD_DIR="$root/$dir" TW_TEST_THREADS="${loops[$dir]}" in_netns /usr/bin/python3 -m pytest \
        -q -rs -p no:cacheprovider -n "$test_jobs" tests/protocol
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then failed=1; summary+=("$dir protocol tests failed"); fi
done

# The .deb packages, installed into a scratch root, with a host built against them.
echo "== build: package smoke test"
if ! bash tests/package/smoke.sh build; then failed=1; summary+=("package smoke test failed"); fi

if [ "${1:-}" != "--quick" ]; then
    # Races between host threads and the server threads: the threads test under TSan, and
    # the checker threads of several loops, a slow check and a stop while one waits.
    echo "== build-tsan: thread tests"
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_TSAN=ON >/dev/null
    cmake --build build-tsan -j "$jobs" >build-tsan.build.log 2>&1 || { cat build-tsan.build.log; exit 1; }
    set +e
    TW_BUILD_DIR="$root/build-tsan" TSAN_OPTIONS="halt_on_error=0 exitcode=66" \
        in_netns /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/protocol/test_threads.py \
        "tests/protocol/test_smtp_checks.py::test_every_loop_checks_its_own_mail" \
        "tests/protocol/test_smtp_checks.py::test_a_slow_name_service_holds_no_other_client" \
        "tests/protocol/test_smtp_checks.py::test_stop_while_a_check_waits_on_the_name_service"
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then failed=1; summary+=("thread tests under TSan failed"); fi
fi

# Two servers, each on its own mount of one GlusterFS volume, as two hosts would have
# (skipped, with the reason, where FUSE or network namespaces are not available). Only with
# TW_GLUSTER=1 for now: concurrent delivery and expunge through two mounts can still give one
# UID to two messages there in some runs.
if [ "${TW_GLUSTER:-0}" = "1" ]; then
    echo "== build: shared-tree tests on GlusterFS"
    if ! bash tests/gluster/run.sh build; then failed=1; summary+=("GlusterFS tests failed"); fi
else
    echo "== build: shared-tree tests on GlusterFS skipped (TW_GLUSTER=1 runs them; a known fault"
    echo "   remains: concurrent delivery and expunge through two mounts can reuse a UID)"
fi

# The same sources for 64-bit Windows: both DLLs, the demo host and the unit suites built with
# MinGW-w64, the suites run under Wine in a prefix of this run's own, then a protocol smoke
# test against the Windows demo host. TW_WINDOWS=0 leaves the stage out.
if [ "${TW_WINDOWS:-1}" = "1" ]; then
    echo "== build-win: Windows build and Wine tests"
    started=$SECONDS
    if ! bash scripts/build-windows.sh build-win >build-win.build.log 2>&1; then
        cat build-win.build.log
        failed=1; summary+=("Windows build failed")
    else
        export WINEPREFIX="$root/build-win/wineprefix"
        # Wine creates a program's sockets in its wineserver, so the server of this prefix
        # must start inside the private namespace, and all the Wine runs share that one
        # namespace: a server left from outside (or from an earlier namespace) would put the
        # listeners where the clients cannot reach them.
        wineserver -k 2>/dev/null || true
        # The prefix is made once before the suites start in parallel.
        win_rc=0
        in_netns bash -c '
            WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1
            rc=0
            ctest --test-dir build-win -j "$1" --output-on-failure --timeout 300 || rc=1
            /usr/bin/python3 tests/windows/wine_smoke.py build-win || rc=$((rc | 2))
            wineserver -k 2>/dev/null
            exit $rc' bash "$jobs" || win_rc=$?
        if [ $((win_rc & 1)) -ne 0 ]; then
            failed=1; summary+=("Windows unit tests under Wine failed")
        fi
        if [ $((win_rc & 2)) -ne 0 ]; then
            failed=1; summary+=("Windows smoke test under Wine failed")
        fi
        unset WINEPREFIX
    fi
    echo "Windows stage: $((SECONDS - started)) s"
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
