#!/usr/bin/env bash
# Runs the same table of list, unread and search requests with two builds of the reader
# library over one mail root and reports whether every answer is byte-identical. Used to show
# that a change to how the library works leaves its answers as they were.
# Usage: bench/bench_reader_compare.sh <old library> <new library> <mail root>
set -euo pipefail
cd "$(dirname "$0")/.."
old=$1 new=$2 root=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-reader-cmp-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/run" bench/bench_reader_run.c -ldl
first=$(ls "$root" | grep -v '^\.' | head -1)
# mode account limit query
cases=(
    "list - 20 x" "list - 1 x" "list - 0 x" "list - 500 x" "list $first 20 x"
    "unread - 20 x" "unread - 300 x" "unread $first 5 x"
    "subject - 20 invoice" "subject - 200 report" "subject - 20 zzz-none" "subject - 20 user01"
    "subject $first 50 =?" "body - 20 zebra" "body - 20 deadline" "body $first 7 customer"
    "read $first 1 x" "read $first 137 x"
)
same=0 differ=0
for c in "${cases[@]}"; do
    read -r mode account limit query <<<"$c"
    "$work/run" "$old" "$root" "$mode" "$account" "$limit" "$query" >"$work/old" 2>&1 || true
    "$work/run" "$new" "$root" "$mode" "$account" "$limit" "$query" >"$work/new" 2>&1 || true
    if cmp -s "$work/old" "$work/new"; then
        same=$((same + 1))
        printf 'same    %-40s %8d bytes\n' "$c" "$(wc -c <"$work/new")"
    else
        differ=$((differ + 1))
        printf 'DIFFER  %-40s\n' "$c"
    fi
done
echo "$same identical, $differ different"
[ "$differ" = 0 ]
