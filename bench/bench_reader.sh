#!/usr/bin/env bash
# Reader benchmark (prints figures; not a test). Builds a mail root of BENCH_MESSAGES
# messages (default 100,000) over BENCH_ACCOUNTS accounts (default 4), then reports, warm,
# the time per request of mail_reader_list (limit 20, all accounts), mail_reader_unread, a
# subject search and a body search, next to a raw C loop over the same files (list the
# directories, stat each file, read its first 8,191 bytes) and mblaze's newest-20 listing
# when mblaze is installed. Also reports the peak RSS of the list request.
# Usage: bench/bench_reader.sh [build dir]   (BENCH_ROOT=dir reuses or keeps a mail root)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-$src/build}
messages=${BENCH_MESSAGES:-100000}
accounts=${BENCH_ACCOUNTS:-4}
runs=${BENCH_RUNS:-3}

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 4 --target tarnwick-mail-reader >/dev/null
lib=$(ls "$build"/mail-reader/libtarnwick-mail-reader.so.*.*.* | head -1)

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-reader-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/raw" bench/bench_reader_raw.c
cc -O2 -o "$work/run" bench/bench_reader_run.c -ldl

root=${BENCH_ROOT:-$work/mail}
marker="$root/.bench-$messages-$accounts"
if [ ! -e "$marker" ]; then
    rm -rf "$root"
    echo "building $messages messages in $accounts accounts under $root ..."
    /usr/bin/python3 bench/bench_reader_gen.py "$root" "$messages" "$accounts"
    touch "$marker"
fi
count=$(find "$root" -type f -path '*/[cn][ue][rw]/*' | wc -l)
bytes=$(du -sb "$root" | cut -f1)
echo "mail root: $count messages, $((bytes / 1024 / 1024)) MiB, $accounts accounts"

# One untimed pass warms the page cache for everyone.
"$work/raw" "$root" 1 >/dev/null

read -r raw_s raw_n < <("$work/raw" "$root" "$runs")
printf '%-34s %8.3f s   (%d files)\n' "raw loop (stat + read 8191 bytes)" "$raw_s" "$raw_n"

row() {
    local label=$1 mode=$2 query=${3:-}
    read -r t out rss < <("$work/run" "$lib" "$root" "$mode" "$runs" $query)
    printf '%-34s %8.3f s   %5.2fx raw   answer %d bytes   peak RSS %d MiB\n' \
        "$label" "$t" "$(echo "$t / $raw_s" | bc -l)" "$out" "$((rss / 1024))"
}
row "mail_reader_list (20, all)" list
row "mail_reader_unread (20, all)" unread
row "search subject \"invoice\"" subject invoice
row "search body \"zebra\" (no match)" body zebra

if command -v mlist >/dev/null && command -v mscan >/dev/null; then
    msort=$(command -v msort || command -v mblaze-sort || true)
    if [ -n "$msort" ]; then
        export MBLAZE="$work/mblaze-profile"
        mkdir -p "$MBLAZE"
        mb() { mlist "$root"/*/ | "$msort" -d -r | sed 20q | mscan >/dev/null 2>&1; }
        mb || true
        best=
        for _ in $(seq "$runs"); do
            t0=$(date +%s.%N)
            mb || true
            t=$(echo "$(date +%s.%N) - $t0" | bc -l)
            if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
        done
        printf '%-34s %8.3f s   %5.2fx raw\n' "mblaze mlist|msort -dr|mscan (20)" "$best" \
            "$(echo "$best / $raw_s" | bc -l)"
    fi
else
    echo "mblaze not installed (apt-get install -y mblaze): no comparison"
fi
