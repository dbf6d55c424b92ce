#!/usr/bin/env bash
# The long version of the durability tests: the load test sends for SECONDS seconds
# (default 300) from SESSIONS concurrent SMTP sessions (default 60) while the IMAP clients
# work in the same mailboxes, then checks every accepted message and prints the figures
# (messages, rate, peak RSS); the crash and full-disk tests run ROUNDS times (default 5).
# Usage: scripts/soak.sh [SECONDS] [SESSIONS] [ROUNDS]
#        BUILD=build-asan scripts/soak.sh 120      (another build directory)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:-300}
sessions=${2:-60}
rounds=${3:-5}
build=${BUILD:-build}

if [ ! -x "$build/tests/tw-test-host" ]; then
    flags=-DTW_SANITIZE=OFF
    [ "$build" = build-asan ] && flags=-DTW_SANITIZE=ON
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $flags >/dev/null
    cmake --build "$build" -j 4 >"$build.build.log" 2>&1 || { cat "$build.build.log"; exit 1; }
fi

# Same private network namespace as the test command, where one can be had.
in_netns() {
    if unshare -n true 2>/dev/null; then
        unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
    else
        "$@"
    fi
}

export TW_BUILD_DIR="$root/$build"
echo "== load: ${secs}s, $sessions SMTP sessions"
LOAD_SECONDS="$secs" LOAD_SESSIONS="$sessions" in_netns /usr/bin/python3 -m pytest -q -s \
    -p no:cacheprovider tests/protocol/test_load.py

echo "== crash and full disk: $rounds rounds"
for i in $(seq 1 "$rounds"); do
    in_netns /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
        tests/protocol/test_crash.py tests/protocol/test_fullfs.py
done
echo "soak passed"
