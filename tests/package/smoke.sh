#!/usr/bin/env bash
# Package smoke test: makes the four .deb files (each library and its -dev package) from a
# build with cpack, checks that Debian 12 as released satisfies every dependency (each one
# has a bookworm version in the package lists that fits), installs them into a scratch root
# with dpkg, and builds and runs a small C host against the installed files twice: with
# pkg-config and with CMake's find_package. The host must load no Mbed TLS from the system.
# Nothing outside the scratch directory is touched.
# With TW_DEBIAN12_ROOT naming a Debian 12 root (as made by `debootstrap --variant=minbase
# bookworm DIR`; run as root), the runtime packages are also installed into that root by
# its own dpkg, which checks their Depends against what it holds, and the host runs there
# under chroot; the packages are removed again afterwards.
# Usage: tests/package/smoke.sh [BUILD_DIR]   (a build without sanitizers; default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "package smoke test: $*" >&2
    exit 1
}

# Runs a command quietly; shows its output when it fails.
quiet() {
    "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; fail "failed: $*"; }
}

quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs"
debs=("$work"/debs/*.deb)
[ "${#debs[@]}" = 4 ] || fail "expected four .deb files, got ${debs[*]}"

# Installable on stock Debian 12: every dependency outside these packages has a bookworm
# version (release, security or updates) that satisfies it. Packages pinned here from a
# later release, such as Mbed TLS 3.6, must not be needed.
bookworm_versions() {
    apt-cache madison "$1" 2>/dev/null | awk -F'|' '$3 ~ / bookworm(-security|-updates)?\// {
        gsub(/ /, "", $2); print $2 }'
}
for deb in "${debs[@]}"; do
    IFS=',' read -ra deps <<<"$(dpkg-deb -f "$deb" Depends)"
    for dep in "${deps[@]}"; do
        read -r name op version <<<"$(tr -d '()' <<<"$dep")"
        case "$name" in libtarnwick-*) continue ;; esac
        ok=0
        for have in $(bookworm_versions "$name"); do
            if [ -z "${op:-}" ] || dpkg --compare-versions "$have" "$op" "$version"; then
                ok=1
            fi
        done
        [ "$ok" = 1 ] || fail "$(basename "$deb") needs $dep, which Debian 12 does not ship"
    done
done

# Unpacked into the scratch root and registered there; configuring would run ldconfig,
# which belongs to a real root.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
as_user=()
[ "$(id -u)" = 0 ] || as_user=(--force-not-root)
quiet dpkg --root="$root" "${as_user[@]}" --unpack "${debs[@]}"
pc=$(find "$root" -name tarnwick-email-static.pc)
[ -n "$pc" ] || fail "no tarnwick-email-static.pc in the packages"
libdir=$(dirname "$(dirname "$pc")")

# A maildir with one message for the host to count and list.
mkdir -p "$work/mail/alice/new" "$work/mail/alice/cur" "$work/mail/alice/tmp" "$work/tmp"
printf 'From: someone@example.test\r\nSubject: package smoke\r\n\r\nhello\r\n' \
    >"$work/mail/alice/new/1700000000.P1Q1.smoke;2,"

# Runs a built host: it must load both libraries from the scratch root and pass.
run_host() {
    local exe=$1
    shift
    local loaded
    loaded=$(env "$@" ldd "$exe" | grep -c "=> $libdir/libtarnwick-" || true)
    if [ "$loaded" != 2 ]; then
        env "$@" ldd "$exe" >&2
        fail "$exe does not load both libraries from $libdir"
    fi
    if env "$@" ldd "$exe" | grep -q "libmbed"; then
        fail "$exe loads Mbed TLS from the system"
    fi
    env "$@" TMPDIR="$work/tmp" "$exe" "$work/mail" alice "package smoke" ||
        fail "$exe failed"
}

# pkg-config, the sysroot way: the .pc files name /usr, the sysroot maps it to the root.
pc_env=(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$(dirname "$pc")")
flags=$(env "${pc_env[@]}" pkg-config --cflags --libs tarnwick-email-static tarnwick-mail-reader)
quiet cc -std=c99 -Wall -Wextra -Werror -o "$work/host-pkgconfig" \
    "$src/tests/package/smoke_host.c" $flags
run_host "$work/host-pkgconfig" LD_LIBRARY_PATH="$libdir"

# On a plain Debian 12 root: dpkg there must accept the runtime packages as they are, and
# the host must run with nothing but that root's own libraries.
if [ -n "${TW_DEBIAN12_ROOT:-}" ]; then
    deb12=$TW_DEBIAN12_ROOT
    grep -q '^VERSION_ID="12"' "$deb12/etc/os-release" || fail "$deb12 is no Debian 12 root"
    stage="$deb12/tmp/tw-smoke"
    rm -rf "$stage" && mkdir -p "$stage/tmp"
    cp "$work"/debs/libtarnwick-*1_*.deb "$work/host-pkgconfig" "$stage/"
    cp -r "$work/mail" "$stage/mail"
    quiet chroot "$deb12" sh -c 'dpkg -i /tmp/tw-smoke/*.deb'
    chroot "$deb12" env TMPDIR=/tmp/tw-smoke/tmp /tmp/tw-smoke/host-pkgconfig \
        /tmp/tw-smoke/mail alice "package smoke" || fail "the host failed on Debian 12"
    quiet chroot "$deb12" dpkg -r libtarnwick-email-static1 libtarnwick-mail-reader1
    rm -rf "$stage"
    echo "package smoke test: installed and ran on the Debian 12 root $deb12"
fi

# CMake: find_package must find the scratch root's configurations and nothing else.
quiet cmake -S "$src/tests/package" -B "$work/host-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS="-Wall -Wextra -Werror"
for name in tarnwick-email-static tarnwick-mail-reader; do
    found=$(sed -n "s/^${name}_DIR:PATH=//p" "$work/host-cmake/CMakeCache.txt")
    case "$found" in "$root"/*) ;; *) fail "find_package($name) found '$found'" ;; esac
done
quiet cmake --build "$work/host-cmake"
run_host "$work/host-cmake/smoke_host"
echo "package smoke test passed: $(cd "$work/debs" && echo *.deb)"
