#!/usr/bin/env bash
# SMTP load benchmark: Postfix's smtp-source sends 2 KiB messages over reused connections
# (1 and 8 sessions) and the script prints messages per second fully delivered into the
# maildir, for this server with the durability flush on and off, next to two anchors run
# the same way: smtp-sink (protocol only, the upper bound) and a throwaway Postfix instance
# on a loopback port that delivers into a maildir (a real MTA that flushes each message).
#
# Usage: bench/bench_smtp.sh [build-dir] [messages]   (defaults: build, 20000)
# Needs: smtp-source and smtp-sink (package postfix); the Postfix anchor needs root and is
# skipped otherwise. Everything listens on 127.0.0.1 only and is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
total=${2:-20000}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
host_bin="$build/tests/tw-test-host"
[ -x "$host_bin" ] || { echo "no $host_bin: build first" >&2; exit 1; }
command -v smtp-source >/dev/null || { echo "smtp-source missing (apt-get install postfix)" >&2; exit 1; }

work=$(mktemp -d /tmp/tw-bench-smtp-XXXXXX)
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
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

count_files() {
    find "$1" -type f 2>/dev/null | wc -l
}

now() { date +%s.%N; }

# Waits until dir holds n files (at most 120 s); prints the moment they were all there.
wait_files() {
    local dir=$1 n=$2 deadline=$(( $(date +%s) + 120 ))
    while [ "$(count_files "$dir")" -lt "$n" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "timeout waiting for $n files in $dir" >&2; return 1; }
        sleep 0.02
    done
    now
}

rate() {
    /usr/bin/python3 -c "import sys; n,a,b=map(float,sys.argv[1:]); print('%.0f' % (n/(b-a)))" "$@"
}

# smtp-source: -d keeps each session open for the next message, -l the message size.
load() {
    local port=$1 sessions=$2 to=$3
    smtp-source -d -s "$sessions" -m "$total" -l 2048 -f sender@remote.test -t "$to" \
        -M bench.client "127.0.0.1:$port"
}

results=()
report() {
    printf '%-34s %3s sessions: %7s msg/s\n' "$1" "$2" "$3"
    results+=("$(printf '%-34s %3s sessions: %7s msg/s' "$1" "$2" "$3")")
}

# ---- smtp-sink: the protocol-only bound ----------------------------------------------------
sink_port=$(free_port)
smtp-sink -u nobody -c "127.0.0.1:$sink_port" 256 >/dev/null 2>&1 &
sink_pid=$!
sleep 0.3
for s in 1 8; do
    t0=$(now); load "$sink_port" "$s" sink@example.test >/dev/null; t1=$(now)
    report "smtp-sink (no delivery)" "$s" "$(rate "$total" "$t0" "$t1")"
done
kill "$sink_pid" 2>/dev/null || true
wait "$sink_pid" 2>/dev/null || true
sink_pid=""

# ---- this server ------------------------------------------------------------------------------
coproc HOST { TEMP="$work/tmp" TMP="$work/tmp" TMPDIR="$work/tmp" LOG_LEVEL="${LOG_LEVEL:-2}" \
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
for fsync in 1 0; do
    for s in 1 8; do
        mail="$work/mail-$fsync-$s"
        port=$(free_port)
        opts=$(printf '{"domain":"example.test","maildir":"%s","accounts_file":"%s","smtp_port":%d,"submission_port":0,"imap_port":0,"fsync":%d}' \
            "$mail" "$work/accounts" "$port" "$fsync")
        rc=$(host_cmd "$(printf 'start\t0\t%s' "$opts")")
        [ "$rc" = 0 ] || { echo "server did not start" >&2; exit 1; }
        t0=$(now)
        load "$port" "$s" bench@example.test >/dev/null
        t1=$(wait_files "$mail/bench/new" "$total")
        host_cmd stop >/dev/null
        report "tarnwick (flush $([ $fsync = 1 ] && echo on || echo off))" "$s" \
            "$(rate "$total" "$t0" "$t1")"
        rm -rf "$mail"
    done
done

# ---- a throwaway Postfix on loopback, delivering into a maildir --------------------------------
if [ "$(id -u)" = 0 ] && command -v postfix >/dev/null; then
    pf_port=$(free_port)
    pf_conf="$work/postfix"
    mkdir -p "$pf_conf" "$work/pf-queue" "$work/pf-data" "$work/vmail"
    chown postfix "$work/pf-data"
    chown -R nobody "$work/vmail"
    chmod 755 "$work"
    cat >"$pf_conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $work/pf-queue
data_directory = $work/pf-data
mail_owner = postfix
myhostname = bench.localhost
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = permit_mynetworks, reject
virtual_mailbox_domains = example.test
virtual_mailbox_base = $work/vmail
virtual_mailbox_maps = texthash:$pf_conf/vmailbox
virtual_uid_maps = static:$(id -u nobody)
virtual_gid_maps = static:$(id -g nobody)
virtual_destination_concurrency_limit = 20
maillog_file_prefixes = $work
maillog_file = $work/pf-maillog
smtpd_banner = \$myhostname ESMTP
biff = no
alias_maps =
alias_database =
EOF
    echo "bench@example.test bench/" >"$pf_conf/vmailbox"
    sed -e "s/^smtp      inet.*/127.0.0.1:$pf_port inet n - n - - smtpd/" \
        -e 's/^\([a-z]* *unix *[-n] *[-n] *\)y/\1n/' /etc/postfix/master.cf >"$pf_conf/master.cf"
    if postfix -c "$pf_conf" check >/dev/null 2>&1 && postfix -c "$pf_conf" start >/dev/null 2>&1; then
        sleep 1
        for s in 1 8; do
            rm -rf "$work/vmail/bench"
            t0=$(now)
            load "$pf_port" "$s" bench@example.test >/dev/null
            t1=$(wait_files "$work/vmail/bench/new" "$total")
            report "postfix (maildir, flushes)" "$s" "$(rate "$total" "$t0" "$t1")"
        done
        postfix -c "$pf_conf" stop >/dev/null 2>&1 || true
    else
        echo "postfix instance did not start; anchor skipped" >&2
    fi
    pf_conf=""
else
    echo "not root: Postfix anchor skipped" >&2
fi

echo
echo "== $total messages of 2 KiB per run"
printf '%s\n' "${results[@]}"
