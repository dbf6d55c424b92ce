// Quota: one root "" per user holding all of the user's mail, its STORAGE counted in KiB and
// its MESSAGE count against the limits the runtime sets. GETQUOTA and GETQUOTAROOT report
// the resources that have a limit (a resource without one is no part of the root), SETQUOTA
// is refused (the limits are the server's settings), and APPEND and COPY that would pass
// either are refused with OVERQUOTA.
#include "twmail_imap_internal.h"

#include <cstring>

#include "libtwutil/tw_platform.h"
#include "twmail_maildir.h"

// The user has a quota root: some resource has a limit.
static bool quota_on(const twmail_imap_server* s) {
    return s->quota_bytes > 0 || s->quota_messages > 0;
}

int32_t twmail_imap_quota_passed(const char* maildir, const char* user, uint64_t quota_bytes,
                                 int64_t quota_messages, uint64_t adding, int64_t messages) {
    if (quota_bytes == 0 && quota_messages <= 0) {
        return 0;
    }
    uint64_t used = 0;
    int64_t count = 0;
    if (twmail_maildir_usage(maildir, user, &used, &count) != 0) {
        return 0; // a usage that cannot be read refuses nothing
    }
    return (quota_bytes > 0 && used + adding > quota_bytes) ||
                   (quota_messages > 0 && count + messages > quota_messages)
               ? 1
               : 0;
}

int32_t twmail_imap_over_quota(twmail_imap_server* s, twmail_imap_client* c, uint64_t adding,
                               int64_t messages) {
    if (s == nullptr || c == nullptr || !quota_on(s)) {
        return 0;
    }
    return twmail_imap_quota_passed(s->maildir, c->user, s->quota_bytes, s->quota_messages, adding,
                                    messages);
}

// The QUOTA line of the user's root.
static void quota_line(twmail_imap_server* s, twmail_imap_client* c) {
    uint64_t used = 0;
    int64_t count = 0;
    (void)twmail_maildir_usage(s->maildir, c->user, &used, &count);
    char storage[64] = "";
    char messages[64] = "";
    if (s->quota_bytes > 0) {
        (void)tw_str_format(storage, sizeof storage, "STORAGE %llu %llu",
                            static_cast<unsigned long long>((used + 1023) / 1024),
                            static_cast<unsigned long long>(s->quota_bytes / 1024));
    }
    if (s->quota_messages > 0) {
        (void)tw_str_format(messages, sizeof messages, "%sMESSAGE %lld %lld",
                            storage[0] != '\0' ? " " : "", static_cast<long long>(count),
                            static_cast<long long>(s->quota_messages));
    }
    (void)twmail_imap_send(c, "* QUOTA \"\" (%s%s)", storage, messages);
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
        if (name[0] != '\0' || !quota_on(s)) {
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
    if (!quota_on(s)) {
        (void)twmail_imap_send(c, "* QUOTAROOT %s", quoted);
    } else {
        (void)twmail_imap_send(c, "* QUOTAROOT %s \"\"", quoted);
        quota_line(s, c);
    }
    (void)twmail_imap_send(c, "%s OK GETQUOTAROOT completed", tag);
}
