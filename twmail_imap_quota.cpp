// Quota: one root "" per user holding all of the user's mail, its STORAGE counted in KiB
// against the limit the runtime sets. GETQUOTA and GETQUOTAROOT report it, SETQUOTA is
// refused (the limit is the server's setting), and APPEND and COPY that would pass it are
// refused with OVERQUOTA.
#include "twmail_imap_internal.h"

#include <cstring>

#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"

int32_t twmail_imap_over_quota(twmail_imap_server* s, twmail_imap_client* c, uint64_t adding) {
    if (s == nullptr || c == nullptr || s->quota_bytes == 0) {
        return 0;
    }
    uint64_t used = 0;
    int64_t count = 0;
    if (twmail_maildir_usage(s->maildir, c->user, &used, &count) != 0) {
        return 0; // a usage that cannot be read refuses nothing
    }
    return used + adding > s->quota_bytes ? 1 : 0;
}

// The QUOTA line of the user's root.
static void quota_line(twmail_imap_server* s, twmail_imap_client* c) {
    uint64_t used = 0;
    int64_t count = 0;
    (void)twmail_maildir_usage(s->maildir, c->user, &used, &count);
    (void)twmail_imap_send(c, "* QUOTA \"\" (STORAGE %llu %llu)",
                           static_cast<unsigned long long>((used + 1023) / 1024),
                           static_cast<unsigned long long>(s->quota_bytes / 1024));
}

void twmail_imap_cmd_quota(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                           const char* word, const char* args) {
    if (s == nullptr || c == nullptr || tag == nullptr || word == nullptr || args == nullptr) {
        return;
    }
    char name[TWMAIL_IMAP_NAME_SIZE];
    const char* end = nullptr;
    while (*args == ' ') {
        args++;
    }
    if (twmail_imap_read_astring(args, name, sizeof name, &end) != 0) {
        (void)twmail_imap_send(c, "%s BAD Unclosed quoted string", tag);
        return;
    }
    if (twmail_imap_cmd_is(word, "SETQUOTA")) {
        (void)twmail_imap_send(c, "%s NO [NOPERM] The quota is a setting of the server", tag);
        return;
    }
    if (twmail_imap_cmd_is(word, "GETQUOTA")) {
        if (name[0] != '\0' || s->quota_bytes == 0) {
            (void)twmail_imap_send(c, "%s NO [NONEXISTENT] No such quota root", tag);
            return;
        }
        quota_line(s, c);
        (void)twmail_imap_send(c, "%s OK GETQUOTA completed", tag);
        return;
    }
    char folder[TWMAIL_IMAP_NAME_SIZE];
    if (args[0] == '\0' || twmail_imap_mbox_to_folder(name, 0, folder) != 0 ||
        !twmail_maildir_folder_exists(s->maildir, c->user, folder)) {
        (void)twmail_imap_send(c, "%s NO [NONEXISTENT] Mailbox does not exist", tag);
        return;
    }
    char quoted[2 * TWMAIL_IMAP_NAME_SIZE + 32];
    size_t qlen = 0;
    if (twmail_imap_quote(name, strlen(name), quoted, sizeof quoted, &qlen) != 0) {
        quoted[0] = '\0';
    }
    if (s->quota_bytes == 0) {
        (void)twmail_imap_send(c, "* QUOTAROOT %s", quoted);
    } else {
        (void)twmail_imap_send(c, "* QUOTAROOT %s \"\"", quoted);
        quota_line(s, c);
    }
    (void)twmail_imap_send(c, "%s OK GETQUOTAROOT completed", tag);
}
