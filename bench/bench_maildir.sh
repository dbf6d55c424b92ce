#!/usr/bin/env bash
# Mail-store benchmark: deliveries per second (2 KiB and 64 KiB messages) and the time to
# list mailboxes of 10,000 and 65,536 messages, each next to a raw C loop doing the same
# system calls on the same disk, with the durability flush on and off.
# Prints figures; it is not a test.
# Usage: bench/bench_maildir.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR: a configured build with libtwmail_core.a (default: build)
#   WORK_DIR:  where the mail roots are made (default: BUILD_DIR/bench-maildir)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-$build/bench-maildir}

cmake --build "$build" -j 4 --target twmail_core >/dev/null
mkdir -p "$build/bench"
cc -O2 -Wall -Wextra -o "$build/bench/bench_raw" bench/bench_raw.c
mbedtls_libs=$(pkg-config --libs mbedtls mbedx509 mbedcrypto 2>/dev/null ||
               echo "-lmbedtls -lmbedx509 -lmbedcrypto")
c++ -O2 -std=c++17 -fno-exceptions -Wall -Wextra -I"$src" -I"$src/include" \
    -o "$build/bench/bench_maildir" bench/bench_maildir.cpp "$build/libtwmail_core.a" \
    $mbedtls_libs -lpthread
raw="$build/bench/bench_raw"
lib="$build/bench/bench_maildir"

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "Deliveries per second (library with log level ERROR; higher is better)"
printf "%-8s %-6s %10s %10s %8s\n" size fsync library raw raw/lib
for size in 2048 65536; do
    for fsync_on in 0 1; do
        if [ "$fsync_on" = 1 ]; then count=300; else count=3000; fi
        best_lib=0
        best_raw=0
        # Best of five short runs, alternating, so neither side gets a warmer disk and a
        # busy moment of a shared machine does not decide the figure.
        for run in 1 2 3 4 5; do
            rm -rf "$work/lib" "$work/raw"
            l=$("$lib" deliver "$work/lib" bob "$count" "$size" "$fsync_on")
            r=$("$raw" deliver "$work/raw" "$count" "$size" "$fsync_on")
            best_lib=$(awk -v a="$l" -v b="$best_lib" 'BEGIN { print (a > b) ? a : b }')
            best_raw=$(awk -v a="$r" -v b="$best_raw" 'BEGIN { print (a > b) ? a : b }')
        done
        printf "%-8s %-6s %10s %10s %8s\n" "$((size / 1024))KiB" "$fsync_on" "$best_lib" \
            "$best_raw" "$(ratio "$best_raw" "$best_lib")"
    done
done
rm -rf "$work/lib" "$work/raw"

echo
echo "Listing one mailbox (best of 10 warm runs, ms; lower is better)"
printf "%-8s %10s %10s %8s\n" messages library raw lib/raw
for n in 10000 65536; do
    mkdir -p "$work/list/bob/new" "$work/list/bob/tmp" "$work/list/bob/cur"
    # Names as deliveries make them, a tenth of them read and flagged in cur.
    (cd "$work/list/bob" && awk -v n="$n" 'BEGIN {
        for (i = 0; i < n; i++) {
            name = sprintf("%d.P4242Q%d.localhost;2,", 1718000000 + int(i / 7), i)
            if (i % 10 == 0) print "cur/" name "S"; else print "new/" name
        } }' | xargs touch)
    l=$("$lib" list "$work/list" bob 10)
    r=$("$raw" list "$work/list/bob" 10)
    printf "%-8s %10s %10s %8s\n" "$n" "${l% *}" "${r% *}" "$(ratio "${l% *}" "${r% *}")"
    if [ "${l#* }" != "${r#* }" ]; then echo "  (counts differ: library ${l#* }, raw ${r#* })"; fi
    rm -rf "$work/list"
done
