#!/usr/bin/env bash
# Builds both libraries for 64-bit Windows (x86_64-w64-mingw32) from the same sources as the
# Linux build: the DLLs with their import libraries, the demo host and the unit tests.
# Installs the MinGW-w64 cross tools and Wine when missing, and builds the libraries the DLLs
# link statically (Mbed TLS 3.6, Nettle, libpsl, libunistring, libxcrypt, GoogleTest for the
# tests) from Debian's source packages once; they are kept under the build directory, so a
# second run only rebuilds what changed. zlib comes built, from libz-mingw-w64-dev.
# Usage: scripts/build-windows.sh [build directory, default build-win]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-build-win}
case "$out" in /*) ;; *) out="$root/$out" ;; esac
deps="$out/deps"
prefix="$deps/prefix"
host=x86_64-w64-mingw32
jobs=$(nproc)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_locked() { $SUDO flock /tmp/apt.lock "$@"; }

tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 wine
    libz-mingw-w64-dev
    dpkg-dev libgtest-dev publicsuffix python3 autoconf automake libtool m4 autopoint gettext)
todo=()
for p in "${tools[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        todo+=("$p")
    fi
done
if [ "${#todo[@]}" -gt 0 ]; then
    log=$(mktemp)
    if ! { DEBIAN_FRONTEND=noninteractive apt_locked apt-get install -y -qq \
            --no-install-recommends "${todo[@]}" || \
          { apt_locked apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt_locked \
            apt-get install -y -qq --no-install-recommends "${todo[@]}"; }; } >"$log" 2>&1; then
        cat "$log" >&2; rm -f "$log"; exit 1
    fi
    rm -f "$log"
fi

# The source packages, fetched once through a deb-src entry that is there only meanwhile.
# Mbed TLS 3.6 comes from Debian 13; the others from Debian 12, as the Linux build links them.
# Named by suite, so a point release of a package does not break the fetch.
sources=(mbedtls/trixie nettle/bookworm libpsl/bookworm libunistring/bookworm libxcrypt/bookworm)
mkdir -p "$deps/src" "$prefix"
fetch_sources() {
    local list=/etc/apt/sources.list.d/tarnwick-windows-src.sources
    local want=() s name
    for s in "${sources[@]}"; do
        name=${s%%/*}
        compgen -G "$deps/src/$name-[0-9]*/" >/dev/null || want+=("$s")
    done
    [ "${#want[@]}" -gt 0 ] || return 0
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: trixie bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
        $SUDO tee "$list" >/dev/null
    local rc=0
    apt_locked apt-get update -qq >"$deps/fetch.log" 2>&1 &&
        (cd "$deps/src" && apt-get source -qq "${want[@]}") >>"$deps/fetch.log" 2>&1 || rc=1
    $SUDO rm -f "$list"
    if [ "$rc" -ne 0 ]; then cat "$deps/fetch.log" >&2; exit 1; fi
}
fetch_sources

toolchain="$root/cmake/mingw-w64.cmake"
srcdir() { compgen -G "$deps/src/$1-[0-9]*/" | head -n 1; }

# Each library is built in its own directory with its log; a stamp marks it done.
build_dep() {
    local name=$1
    [ -e "$deps/$name.done" ] && return 0
    if ! "build_$name" >"$deps/$name.log" 2>&1; then
        echo "building $name for Windows failed; its log:" >&2
        tail -n 40 "$deps/$name.log" >&2
        return 1
    fi
    touch "$deps/$name.done"
}
cmake_dep() {
    local name=$1 src=$2
    shift 2
    cmake -S "$src" -B "$deps/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
        cmake --build "$deps/build-$name" -j "$jobs" && cmake --install "$deps/build-$name"
}
configure_dep() {
    local name=$1 src=$2
    shift 2
    # A fresh copy each time, since a failed run leaves objects behind; Debian's patches touch
    # the autotools inputs, so the scripts are made anew.
    rm -rf "$deps/build-$name" && cp -a "$src" "$deps/build-$name" &&
    (cd "$deps/build-$name" && { [ ! -e Makefile ] || make -s distclean >/dev/null 2>&1 || true; } &&
        autoreconf -fi && ./configure -q --host="$host" \
        --prefix="$prefix" --disable-shared --enable-static CC="$host-gcc-posix" \
        AR="$host-ar" RANLIB="$host-ranlib" CFLAGS="-O2" "$@" &&
        make -s -j "$jobs" && make -s install)
}
# Upstream's default configuration: Debian's own turns on pthread threading, which the
# Windows build does not use (each TLS context belongs to one connection's thread).
build_mbedtls() {
    cmake_dep mbedtls "$(srcdir mbedtls)" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
        -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON
}
# Ed25519 only verifies public signatures here, so the small GMP that comes with Nettle does.
build_nettle() {
    configure_dep nettle "$(srcdir nettle)" --enable-mini-gmp --disable-documentation --disable-openssl \
        --disable-assembler
}
# The suffix list is built in, since a Windows machine has no system copy to load. The
# library is one C file; its autotools set-up wants the GTK documentation tools, so it is
# compiled here directly (no IDNA library: the callers hand it lower-case ASCII names).
build_libpsl() {
    local src ver major minor patch b=$deps/build-libpsl
    src=$(srcdir libpsl)
    ver=$(basename "$src")
    ver=${ver#libpsl-}
    IFS=. read -r major minor patch <<<"$ver"
    rm -rf "$b" && mkdir -p "$b" "$prefix/include" "$prefix/lib" &&
    python3 "$src/src/psl-make-dafsa" --output-format=cxx+ \
        /usr/share/publicsuffix/public_suffix_list.dat "$b/suffixes_dafsa.h" &&
    sed -e "s/@LIBPSL_VERSION@/$ver/" -e "s/@LIBPSL_VERSION_MAJOR@/$major/" \
        -e "s/@LIBPSL_VERSION_MINOR@/$minor/" -e "s/@LIBPSL_VERSION_PATCH@/${patch:-0}/" \
        -e "s/@LIBPSL_VERSION_NUMBER@/$(printf '0x%02x%02x%02x' "$major" "$minor" "${patch:-0}")/" \
        "$src/include/libpsl.h.in" \
        -e "1i #ifndef PSL_STATIC\n#define PSL_STATIC\n#endif" >"$prefix/include/libpsl.h" &&
    "$host-gcc-posix" -O2 -c -DENABLE_BUILTIN -DPSL_STATIC -DHAVE_STRINGS_H -DPACKAGE_VERSION="\"$ver\"" -I"$b" \
        -I"$prefix/include" "$src/src/psl.c" -o "$b/psl.o" &&
    "$host-gcc-posix" -O2 -c "$src/src/lookup_string_in_fixed_set.c" -o "$b/lookup.o" &&
    "$host-ar" rcs "$prefix/lib/libpsl.a" "$b/psl.o" "$b/lookup.o"
}
build_libunistring() {
    configure_dep libunistring "$(srcdir libunistring)"
}
build_libxcrypt() {
    configure_dep libxcrypt "$(srcdir libxcrypt)" --disable-werror --disable-failure-tokens \
        --enable-hashes=strong,glibc --enable-obsolete-api=no
}
build_gtest() {
    cmake_dep gtest /usr/src/googletest -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
}

pids=()
for d in mbedtls nettle libpsl libunistring libxcrypt gtest; do
    build_dep "$d" &
    pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
[ "$rc" -eq 0 ] || exit 1

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTW_WIN_DEPS="$prefix" \
    -DGTest_DIR="$prefix/lib/cmake/GTest" -DMbedTLS_DIR="$prefix/lib/cmake/MbedTLS" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" >/dev/null
if ! cmake --build "$out" -j "$jobs" >"$out/build.log" 2>&1; then
    cat "$out/build.log" >&2
    exit 1
fi

# A host ships the two DLLs and nothing else: every DLL they and the programs load must be
# part of Windows itself (no libgcc_s, libstdc++ or libwinpthread beside them).
bad=0
for f in "$out"/*.dll "$out"/*.exe; do
    while read -r dll; do
        case "${dll,,}" in
            kernel32.dll | msvcrt.dll | ws2_32.dll | bcrypt.dll | dnsapi.dll | advapi32.dll | \
                user32.dll | tarnwick-email-static.dll | tarnwick-mail-reader.dll) ;;
            *) echo "$(basename "$f") needs $dll, which Windows does not have" >&2; bad=1 ;;
        esac
    done < <("$host-objdump" -p "$f" | sed -n 's/^\s*DLL Name: //p')
done
[ "$bad" -eq 0 ] || exit 1
