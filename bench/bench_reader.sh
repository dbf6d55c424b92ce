#!/usr/bin/env bash
# Reader benchmark (prints figures; not a test). Builds a mail root of BENCH_MESSAGES
# messages (default 100,000) over BENCH_ACCOUNTS accounts (default 4), a third of them in
# Latin-1, Windows-1252, KOI8-R or Shift_JIS, plus one 10 MB message with attachments. Each
# request is timed as a whole process, as a mail client running one query would see it: a
# tiny host program that loads the library and makes one call, against the mblaze pipeline
# that answers the same question. The two sides alternate run by run; each figure is the
# median with min-max of BENCH_RUNS runs (default 5, at least 3), warm (page cache filled)
# and cold (the tree's file pages dropped before every run; directories and inodes stay
# cached; with BENCH_COLD=drop, run as root, the whole page cache, dentries and inodes are
# dropped instead, which also slows everything else on the machine), with the peak RSS of
# each side (for a pipeline, its largest process).
# Usage: bench/bench_reader.sh [build dir]   (BENCH_ROOT=dir reuses or keeps a mail root;
# BENCH_PASSES="cold" runs one pass only)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${1:-$src/build}
messages=${BENCH_MESSAGES:-100000}
accounts=${BENCH_ACCOUNTS:-4}
runs=${BENCH_RUNS:-5}
[ "$runs" -ge 3 ] || runs=3
cold_mode=${BENCH_COLD:-evict}
if [ "$cold_mode" = drop ] && [ ! -w /proc/sys/vm/drop_caches ]; then
    echo "BENCH_COLD=drop needs root"
    exit 1
fi

command -v mlist >/dev/null && command -v mblaze-sort >/dev/null || {
    echo "mblaze is not installed (scripts/setup.sh --bench)"
    exit 1
}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 4 --target tarnwick-mail-reader >/dev/null
lib=$(ls "$build"/mail-reader/libtarnwick-mail-reader.so.*.*.* | head -1)

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-reader-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/run" bench/bench_reader_run.c -ldl
cc -O2 -o "$work/time" bench/bench_reader_time.c
export MBLAZE="$work/mblaze-profile"
mkdir -p "$MBLAZE"
: >"$MBLAZE/seq"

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
echo "mail root: $count messages, $((bytes / 1024 / 1024)) MiB, $accounts accounts;" \
    "$runs runs per figure, median (min-max); cold: $cold_mode"
big="$root/user00/cur/big.eml"

# stats <file of "seconds rss" lines>: "median min max max-rss-KiB"
stats() {
    sort -n "$1" | awk '{t[NR]=$1; if ($2>r) r=$2} END {m=(NR%2)?t[(NR+1)/2]:(t[NR/2]+t[NR/2+1])/2;
        printf "%.3f %.3f %.3f %d\n", m, t[1], t[NR], r}'
}

# compare <label> <cold 0|1> <our command> <mblaze pipeline>
compare() {
    local label=$1 cold=$2 ours=$3 theirs=$4
    : >"$work/a"
    : >"$work/b"
    if [ "$cold" = 0 ]; then
        "$work/time" run sh -c "$ours" >/dev/null
        "$work/time" run sh -c "$theirs" >/dev/null
    fi
    for i in $(seq "$runs"); do
        # Alternate which side goes first, so neither always meets the other's leftovers.
        for side in $([ $((i % 2)) = 1 ] && echo "a b" || echo "b a"); do
            if [ "$cold" = 1 ] && [ "$cold_mode" = drop ]; then
                sync
                echo 3 >/proc/sys/vm/drop_caches
            elif [ "$cold" = 1 ]; then
                "$work/time" evict "$root"
            fi
            if [ "$side" = a ]; then
                "$work/time" run sh -c "$ours" >>"$work/a"
            else
                "$work/time" run sh -c "$theirs" >>"$work/b"
            fi
        done
    done
    read -r am amin amax arss < <(stats "$work/a")
    read -r bm bmin bmax brss < <(stats "$work/b")
    printf '%-28s %-4s %7.3f s (%.3f-%.3f) %6.1f MiB | %7.3f s (%.3f-%.3f) %6.1f MiB | %5.2fx\n' \
        "$label" "$([ "$cold" = 1 ] && echo cold || echo warm)" "$am" "$amin" "$amax" \
        "$(echo "$arss / 1024" | bc -l)" "$bm" "$bmin" "$bmax" "$(echo "$brss / 1024" | bc -l)" \
        "$(echo "$am / $bm" | bc -l)"
}

r="$work/run $lib $root"
all="$root/*/"
one="$root/user01/"
printf '%-28s %-4s %-36s | %-36s | %s\n' "request" "" "tarnwick-mail-reader" "mblaze" "ratio"
for pass in ${BENCH_PASSES:-warm cold}; do
    cold=$([ "$pass" = cold ] && echo 1 || echo 0)
    compare "newest 20, all accounts" $cold "$r list - 20" \
        "mlist $all | mblaze-sort -dr | sed 20q | mscan"
    compare "newest 20, one account" $cold "$r list user01 20" \
        "mlist $one | mblaze-sort -dr | sed 20q | mscan"
    compare "unread 20, all accounts" $cold "$r unread - 20" \
        "mlist -N $all | mblaze-sort -dr | sed 20q | mscan"
    compare "subject search, 20" $cold "$r subject - 20 invoice" \
        "mlist $all | mpick -t 'subject =~~ \"invoice\"' | mblaze-sort -dr | sed 20q | mscan"
    compare "body search, no match" $cold "$r body - 20 zebra" \
        "mlist $all | magrep -i -l /:zebra | mblaze-sort -dr | sed 20q | mscan"
    compare "read 10 MB, 3 attachments" $cold "$r file user00 0 big.eml" "mshow -n $big"
done
