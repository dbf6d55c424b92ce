#!/usr/bin/env bash
# Installs every build and test dependency with apt. Idempotent and quiet: a second run
# finds everything in place and does nothing. Pass --bench to add the benchmark peers
# (Postfix's smtp-source/smtp-sink, Dovecot, mblaze).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
    build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config
    libgtest-dev python3 python3-pytest python3-pytest-xdist python3-dkim
    swaks libnet-ssleay-perl libio-socket-ssl-perl curl isync openssl iproute2 util-linux strace
    # The test command checks the sources against the repository's .clang-format.
    clang-format
    # The test command runs the static checks of .clang-tidy (run-clang-tidy comes with it).
    clang-tidy
    # The checks on arrival: the Public Suffix List and its reader, Ed25519 for DKIM.
    publicsuffix libpsl-dev nettle-dev
    # Ed25519 DKIM signatures in the tests' signer (dkimpy)
    python3-nacl
    # A real submission client for the SMTP tests.
    msmtp
    # IMAP client library the content tests parse ENVELOPE and BODYSTRUCTURE with
    python3-imapclient
    # mail client whose body search patterns the content tests drive
    mutt
    # sync clients the IMAP tests round-trip mail with
    offlineimap3
    getmail6
    # Checks what both TLS ports offer (bench/bench_latency.py --testssl).
    testssl.sh
    # Several servers on one tree over a distributed file system (tests/gluster/run.sh).
    glusterfs-server glusterfs-client
    # mkpasswd writes the yescrypt hashes of the accounts file (the demo, the README);
    # libcrypt-dev gives crypt_rn to the library.
    whois libcrypt-dev
    # Unicode case folding for IMAP SEARCH and SORT
    libunistring-dev
    # The deflate streams of IMAP COMPRESS
    zlib1g-dev
    # The Windows build (scripts/build-windows.sh): MinGW-w64 with winpthreads, Wine to run
    # its tests, and what builds the libraries it links from Debian's source packages.
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 wine
    libz-mingw-w64-dev
    dpkg-dev autoconf automake libtool m4 autopoint gettext
    # The name server of the Windows smoke test (Wine's resolver takes only full answers).
    dnsmasq-base
)
# Debian 12 ships Mbed TLS 2.28; these come from the Debian 13 suite, pinned so nothing
# else on the machine is upgraded from it.
mbedtls_packages=(libmbedtls-dev libmbedcrypto16 libmbedtls21 libmbedx509-7)
if [ "${1:-}" = "--bench" ]; then
    packages+=(postfix dovecot-imapd mblaze hyperfine)
fi

missing() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
            echo "$p"
        fi
    done
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ "$codename" = "bookworm" ]; then
    src=/etc/apt/sources.list.d/tarnwick-trixie.sources
    pin=/etc/apt/preferences.d/tarnwick-trixie
    src_text="Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"
    pin_text="Package: *
Pin: release n=trixie
Pin-Priority: 1

Package: ${mbedtls_packages[*]}
Pin: release n=trixie
Pin-Priority: 990
"
    if [ "$(cat "$src" 2>/dev/null)
" != "$src_text" ]; then printf '%s' "$src_text" | $SUDO tee "$src" >/dev/null; fi
    if [ "$(cat "$pin" 2>/dev/null)
" != "$pin_text" ]; then printf '%s' "$pin_text" | $SUDO tee "$pin" >/dev/null; fi
fi

todo=$(missing "${packages[@]}" "${mbedtls_packages[@]}")
# Mbed TLS must be 3.x: an older dev package from the base suite does not count.
if ! dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null | grep -q '^3\.'; then
    todo="$todo libmbedtls-dev"
fi
[ -n "$(echo "$todo" | tr -d '[:space:]')" ] || exit 0

export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
# Packages with a service (glusterfs-server's glusterd) are installed without starting it:
# the tests start their own, inside a private network namespace.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
fi
# shellcheck disable=SC2086
if ! { $SUDO apt-get update -qq && \
       $SUDO apt-get install -y -qq --no-install-recommends $todo; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"
# The GlusterFS tests start a glusterd of their own; the packaged service, started at the
# next boot, would hold the sockets and directories it needs.
if echo "$todo" | grep -qw glusterfs-server && command -v systemctl >/dev/null; then
    $SUDO systemctl disable glusterd.service >/dev/null 2>&1 || true
fi
