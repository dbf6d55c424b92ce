#!/usr/bin/env bash
# Runs the tests of several servers on one tree with each server on its own FUSE mount of
# one replica-2 GlusterFS volume, as two hosts would have: glusterd and both bricks inside
# a private network namespace on 127.0.0.2, the volume on its default options. Everything
# is torn down afterwards, also on failure: mounts, volume, processes, namespace, and the
# files glusterd leaves in the system's directories. Skipped, with the reason, only where
# FUSE or network namespaces are not available.
#   tests/gluster/run.sh [BUILD_DIR [COMMAND...]]
# BUILD_DIR defaults to build; a COMMAND runs instead of the tests, with TW_SHARED_TREE_A and
# TW_SHARED_TREE_B naming the two mounts (the benchmark of shared trees uses this).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root" && realpath "${1:-build}")

skip() {
    echo "GlusterFS tests skipped: $*"
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip "they need root (mounts and network namespaces)"
[ -c /dev/fuse ] || skip "/dev/fuse is missing"
grep -qw fuse /proc/filesystems || modprobe fuse 2>/dev/null || skip "the kernel has no FUSE"
unshare -n true 2>/dev/null || skip "network namespaces are not available"
for tool in glusterd gluster mount.glusterfs; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
if pgrep -x -r D,R,S,T glusterd >/dev/null; then
    echo "a glusterd runs already; these tests start their own" >&2
    exit 1
fi

ns="twgluster$$"
vol="tw$$"
addr=127.0.0.2
scratch=$(mktemp -d /tmp/tw-gluster.XXXXXX)
sys_dirs=(/run/gluster /var/lib/glusterd /var/log/glusterfs)
# What the system's directories held before: only what glusterd adds is removed.
find "${sys_dirs[@]}" -mindepth 1 2>/dev/null | sort >"$scratch/before"
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }

teardown() {
    set +e
    for m in "$scratch/mnt/a" "$scratch/mnt/b"; do
        if mountpoint -q "$m"; then umount "$m" 2>/dev/null || umount -l "$m"; fi
    done
    if [ -e "/run/netns/$ns" ]; then
        in_ns gluster --mode=script volume stop "$vol" force >/dev/null 2>&1
        in_ns gluster --mode=script volume delete "$vol" >/dev/null 2>&1
        # Every process left in the namespace is one of ours: glusterd, the bricks, the
        # self-heal daemon.
        for pid in $(ip netns pids "$ns"); do kill "$pid" 2>/dev/null; done
        for _ in $(seq 50); do [ -z "$(ip netns pids "$ns")" ] && break; sleep 0.1; done
        for pid in $(ip netns pids "$ns"); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns"
    fi
    find "${sys_dirs[@]}" -mindepth 1 2>/dev/null | sort >"$scratch/after"
    comm -13 "$scratch/before" "$scratch/after" | sort -r | while read -r p; do
        if [ -d "$p" ] && [ ! -L "$p" ]; then rmdir "$p" 2>/dev/null || rm -rf "$p"; else rm -f "$p"; fi
    done
    rm -rf "$scratch"
}
trap teardown EXIT

mkdir -p "$scratch/glusterd" "$scratch/b1" "$scratch/b2" "$scratch/mnt/a" "$scratch/mnt/b" \
    "$scratch/log"
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" addr add "$addr/8" dev lo
cat >"$scratch/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $scratch/glusterd
    option transport-type socket
    option transport.socket.bind-address $addr
    option ping-timeout 0
end-volume
EOF
in_ns glusterd -f "$scratch/glusterd.vol" -p "$scratch/glusterd.pid" -l "$scratch/log/glusterd.log"
for _ in $(seq 100); do
    in_ns gluster --mode=script pool list >/dev/null 2>&1 && break
    sleep 0.1
done
started=$SECONDS
in_ns gluster --mode=script volume create "$vol" replica 2 \
    "$addr:$scratch/b1" "$addr:$scratch/b2" force >/dev/null
in_ns gluster --mode=script volume start "$vol" >/dev/null
for m in a b; do
    in_ns mount -t glusterfs -o "log-file=$scratch/log/mount-$m.log" "$addr:/$vol" \
        "$scratch/mnt/$m"
done
echo "GlusterFS $(glusterd --version | head -1 | awk '{print $2}'): replica-2 volume up and" \
    "mounted twice in $((SECONDS - started)) s"

cd "$root"
export TW_BUILD_DIR="$build" TW_SHARED_TREE_A="$scratch/mnt/a" TW_SHARED_TREE_B="$scratch/mnt/b" \
    TW_SHARED_TREE_NAME=GlusterFS
set +e
if [ $# -gt 1 ]; then
    shift
    "$@"
    exit $?
fi
unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -rs \
        -p no:cacheprovider tests/protocol/test_shared_tree.py tests/protocol/test_shared_flags.py'
rc=$?
set -e
exit "$rc"
