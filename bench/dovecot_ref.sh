# Sourced by the IMAP benchmarks: stops the Dovecot their Python part recorded in
# WORK/dovecot.pid (see bench/dovecot_ref.py), for a run that breaks off.
dovecot_ref_stop() {
    if [ -f "$1/dovecot.pid" ]; then
        kill "$(cat "$1/dovecot.pid")" 2>/dev/null || true
        rm -f "$1/dovecot.pid"
    fi
}
