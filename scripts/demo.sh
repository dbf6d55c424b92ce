#!/usr/bin/env bash
# Sets everything up and runs the demo host: installs what is missing, builds, creates a
# scratch directory (.demo/) with a mail root, an accounts file holding the user "demo"
# (password "demo"), a self-signed certificate and a DKIM key, and serves on unprivileged
# ports until Ctrl-C. Extra flags are passed to the demo host (see demo/demo_host.c).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

scratch=$(pwd)/.demo
mkdir -p "$scratch/mail" "$scratch/tmp"
chmod 700 "$scratch"
# A yescrypt hash (mkpasswd); an accounts file of an older demo with an unsalted line is
# replaced.
if [ ! -f "$scratch/accounts" ] || ! grep -q '^demo:\$y\$' "$scratch/accounts"; then
    printf 'demo:%s\n' "$(mkpasswd -m yescrypt demo)" > "$scratch/accounts"
    chmod 600 "$scratch/accounts"
fi
if [ ! -f "$scratch/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
        -days 365 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        >/dev/null 2>&1
fi
if [ ! -f "$scratch/dkim.pem" ]; then
    openssl genrsa -out "$scratch/dkim.pem" 2048 >/dev/null 2>&1
    openssl rsa -in "$scratch/dkim.pem" -pubout -out "$scratch/dkim.pub.pem" >/dev/null 2>&1
fi
dkim_txt=$(grep -v '^-----' "$scratch/dkim.pub.pem" | tr -d '\n')

cat <<INFO
Tarnwick demo: domain demo.test, user "demo" with password "demo".
  SMTP        127.0.0.1:2525 (STARTTLS)   submission 127.0.0.1:2587 (STARTTLS + AUTH)
  IMAP        127.0.0.1:2993 (TLS from the first byte; self-signed certificate)
  mail root   $scratch/mail        log  $scratch/server.log
  DKIM record default._domainkey.demo.test TXT "v=DKIM1; k=rsa; p=$dkim_txt"
Try, from another terminal:
  swaks --server 127.0.0.1:2525 --from someone@example.org --to demo@demo.test
  ls $scratch/mail/demo/new
  curl -k --user demo:demo 'imaps://127.0.0.1:2993/INBOX;UID=1'
INFO
export TEMP="$scratch/tmp"
exec ./build/tarnwick-demo-host --domain demo.test --maildir "$scratch/mail" \
    --accounts-file "$scratch/accounts" --smtp-port 2525 --submission-port 2587 \
    --imap-port 2993 --tls-cert "$scratch/cert.pem" --tls-key "$scratch/key.pem" \
    --dkim-key "$scratch/dkim.pem" --dkim-selector default --log-file "$scratch/server.log" "$@"
