#!/usr/bin/env bash
# SMTP load benchmark: Postfix's smtp-source sends 2 KiB messages and the script prints
# messages per second fully delivered into the maildir, for this server next to a
# throwaway Postfix instance on a loopback port that delivers into a maildir.
#
# Fair by construction:
# - The same durability on both sides of the comparison: this server with fsync 1 (each
#   message is on disk before its 250) against Postfix, which always flushes its queue file
#   before it answers 250 and has no switch to stop that. This server with fsync 0 and
#   smtp-sink (protocol only, nothing stored) are printed as anchors without durability.
# - Each round starts every side afresh (empty maildir and queue) and runs the sides in
#   turn, the order reversed every other round.
# - Per side and round: a cold run (the first one after the start), then warm runs with
#   one and 8 sessions, each over reused connections (smtp-source -d) and with a new
#   connection per message.
# Each figure is the median of BENCH_RUNS rounds (default 3) with the minimum and maximum.
# BENCH_SESSIONS (for example 8,32,128) replaces the warm runs by runs with that many
# sessions over reused connections. Beside each figure of this server: its CPU seconds per
# second of the run (all its threads).
# BENCH_DIR (default /tmp) holds the mail trees and the Postfix queue: a tmpfs there (for
# example /dev/shm) takes the file system out of the figures and leaves the protocol work.
#
# Usage: bench/bench_smtp.sh [build-dir] [messages-per-run]   (defaults: build, 2000)
# Needs: smtp-source and smtp-sink (package postfix); the Postfix side needs root and is
# skipped otherwise. Runs in a private network namespace of its own when it can make one;
# everything listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail
if [ -z "${TW_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n env TW_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
        "$0" "$@"
fi
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
total=${2:-2000}
runs=${BENCH_RUNS:-3}
[ "$runs" -ge 3 ] || runs=3
case "$build" in /*) ;; *) build="$root/$build" ;; esac
host_bin="$build/tests/tw-test-host"
[ -x "$host_bin" ] || { echo "no $host_bin: build first" >&2; exit 1; }
if ! command -v smtp-source >/dev/null; then
    echo "smtp-source missing (apt-get install postfix)" >&2
    exit 1
fi

work=$(mktemp -d "${BENCH_DIR:-/tmp}/tw-bench-smtp-XXXXXX")
results="$work/results"
: >"$results"
sink_pid=""
pf_conf=""
host_started=0

cleanup() {
    if [ "$host_started" = 1 ]; then
        printf 'exit\n' >&"${HOST[1]}" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
    fi
    [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
    if [ -n "$pf_conf" ]; then
        postfix -c "$pf_conf" stop >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

count_files() {
    find "$1" -type f 2>/dev/null | wc -l
}

now() { date +%s.%N; }

# Waits until dir holds n files (at most 300 s); prints the moment they were all there.
wait_files() {
    local dir=$1 n=$2 deadline=$(( $(date +%s) + 300 ))
    while [ "$(count_files "$dir")" -lt "$n" ]; do
        if [ "$(date +%s)" -ge "$deadline" ]; then
            echo "timeout waiting for $n files in $dir" >&2
            return 1
        fi
        sleep 0.02
    done
    now
}

rate() {
    /usr/bin/python3 -c "import sys; n,a,b=map(float,sys.argv[1:]); print('%.0f' % (n/(b-a)))" "$@"
}

# The runs of one side on a freshly started instance: "name port maildir-new|-".
# A maildir of - means nothing is stored; the run ends when smtp-source does.
scenarios=("cold, 1 session, reused:1:-d" "warm, 1 session, reused:1:-d"
           "warm, 8 sessions, reused:8:-d" "warm, 1 session, new conn:1:"
           "warm, 8 sessions, new conn:8:")
if [ -n "${BENCH_SESSIONS:-}" ]; then
    scenarios=("cold, 1 session, reused:1:-d")
    for n in ${BENCH_SESSIONS//,/ }; do scenarios+=("warm, $n sessions, reused:$n:-d"); done
fi
# CPU seconds a process has used (its threads together).
cpu_of() {
    awk -v tick="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / tick }' \
        "/proc/$1/stat"
}
run_side() {
    local name=$1 port=$2 newdir=$3 pid=${4:-} delivered=0 entry label sessions reuse t0 t1
    local c0=0 c1=0 cpu
    for entry in "${scenarios[@]}"; do
        IFS=: read -r label sessions reuse <<<"$entry"
        [ -z "$pid" ] || c0=$(cpu_of "$pid")
        t0=$(now)
        # shellcheck disable=SC2086
        smtp-source $reuse -s "$sessions" -m "$total" -l 2048 -f sender@remote.test \
            -t bench@example.test -M bench.client "127.0.0.1:$port" >/dev/null
        delivered=$(( delivered + total ))
        if [ "$newdir" = - ]; then t1=$(now); else t1=$(wait_files "$newdir" "$delivered"); fi
        cpu=-
        if [ -n "$pid" ]; then
            c1=$(cpu_of "$pid")
            cpu=$(/usr/bin/python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:]); print('%.2f' % ((b-a)/(d-c)))" "$c0" "$c1" "$t0" "$t1")
        fi
        printf '%s\t%s\t%s\t%s\n' "$name" "$label" "$(rate "$total" "$t0" "$t1")" "$cpu" \
            >>"$results"
    done
}

# ---- this server, in one host process started and stopped per round -------------------
coproc HOST { exec env TEMP="$work/tmp" TMP="$work/tmp" TMPDIR="$work/tmp" LOG_LEVEL="${LOG_LEVEL:-2}" \
    "$host_bin"; }
HOST_PID=$!
host_started=1
mkdir -p "$work/tmp"
printf 'bench:%064d\n' 0 >"$work/accounts"
host_cmd() {
    printf '%s\n' "$1" >&"${HOST[1]}"
    local line
    read -r line <&"${HOST[0]}"
    [ "${line#ok}" != "$line" ] || { echo "host answered: $line" >&2; return 1; }
    printf '%s\n' "${line#ok }"
}
side_tarnwick() {
    local fsync=$1 mail="$work/mail" port opts rc
    rm -rf "$mail"
    port=$(free_port)
    opts=$(printf '{"domain":"example.test","maildir":"%s","accounts_file":"%s",%s,"fsync":%d,"max_clients":1024}' \
        "$mail" "$work/accounts" \
        "$(printf '"smtp_port":%d,"submission_port":0,"imap_port":0' "$port")" "$fsync")
    rc=$(host_cmd "$(printf 'start\t0\t%s' "$opts")")
    [ "$rc" = 0 ] || { echo "server did not start" >&2; exit 1; }
    run_side "tarnwick fsync $fsync" "$port" "$mail/bench/new" "$HOST_PID"
    host_cmd stop >/dev/null
    rm -rf "$mail"
}

# ---- smtp-sink: the protocol-only bound --------------------------------------------------------
side_sink() {
    local port
    port=$(free_port)
    smtp-sink -u nobody -c "127.0.0.1:$port" 256 >/dev/null 2>&1 &
    sink_pid=$!
    sleep 0.3
    run_side "smtp-sink (stores nothing)" "$port" -
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
    sink_pid=""
}

# ---- a throwaway Postfix on loopback, delivering into a maildir --------------------------------
side_postfix() {
    local pf_port base="$work/postfix"
    rm -rf "$base"
    pf_port=$(free_port)
    pf_conf="$base/conf"
    chmod 755 "$work"
    if ! /usr/bin/python3 "$root/bench/postfix_ref.py" "$base" "$pf_port" bench; then
        echo "postfix instance did not start" >&2
        exit 1
    fi
    sleep 1
    run_side "postfix (flushes)" "$pf_port" "$base/vmail/bench/new"
    postfix -c "$pf_conf" stop >/dev/null 2>&1 || true
    pf_conf=""
    rm -rf "$base"
}

sides=("side_tarnwick 1" side_postfix "side_tarnwick 0" side_sink)
if [ "$(id -u)" != 0 ] || ! command -v postfix >/dev/null; then
    echo "not root: the Postfix side is skipped" >&2
    sides=("side_tarnwick 1" "side_tarnwick 0" side_sink)
fi
for (( r = 0; r < runs; r++ )); do
    order=("${sides[@]}")
    if (( r % 2 == 1 )); then
        order=()
        for (( i = ${#sides[@]} - 1; i >= 0; i-- )); do order+=("${sides[i]}"); done
    fi
    for side in "${order[@]}"; do $side; done
    echo "round $(( r + 1 )) of $runs done" >&2
done

echo
echo "== $total messages of 2 KiB per run, $runs rounds; msg/s delivered, median (min-max)"
/usr/bin/python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
cpus = {}
for line in open(sys.argv[1]):
    side, label, rate, cpu = line.rstrip("\n").split("\t")
    rows.setdefault(label, {}).setdefault(side, []).append(float(rate))
    if cpu != "-":
        cpus.setdefault(label, {}).setdefault(side, []).append(float(cpu))
sides = []
for by_side in rows.values():
    sides += [s for s in by_side if s not in sides]
print("%-28s" % "" + "".join("%-34s" % s for s in sides))
for label, by_side in rows.items():
    cells = []
    for s in sides:
        v = by_side.get(s)
        c = cpus.get(label, {}).get(s)
        text = "%.0f (%.0f-%.0f)" % (statistics.median(v), min(v), max(v)) if v else "-"
        if c:
            text += " %.1f cpu/s" % statistics.median(c)
        cells.append("%-34s" % text)
    print("%-28s" % label + "".join(cells))
EOF
