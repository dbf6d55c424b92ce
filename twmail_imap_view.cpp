// Shared mailbox views: sessions of one loop that see the same mailbox in the same state
// share one array of message entries, so a thousand clients idling in one INBOX cost one
// listing, not a thousand. A session writes to its entries only after taking a private copy
// (twmail_imap_view_own); a shared array is never changed but for the size a stat fills in,
// the same for every session. The views live on the loop thread only.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"

struct twmail_imap_view {
    char user[TWMAIL_IMAP_NAME_SIZE];
    char mailbox[TWMAIL_IMAP_NAME_SIZE];
    twmail_msg* msgs; // owned
    int32_t count;
    int32_t refs;                // sessions whose listing points at msgs
    twmail_imap_server* service; // not owned: whose list holds the view
    twmail_imap_view* next;      // the service's list, newest first
};

// Whether two listings show the same messages with the same names and flags (sizes aside:
// the same name is the same file).
static bool imap_view_same(const twmail_msg* a, const twmail_msg* b, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        if (a[i].uid != b[i].uid || a[i].flags != b[i].flags || a[i].modseq != b[i].modseq ||
            a[i].is_new != b[i].is_new || a[i].timestamp != b[i].timestamp ||
            strcmp(a[i].filename, b[i].filename) != 0) {
            return false;
        }
    }
    return true;
}

void twmail_imap_view_share(twmail_imap_server* s, twmail_imap_client* c) {
    if (s == nullptr || c == nullptr || c->view != nullptr || c->listing.count == 0 ||
        c->listing.msgs == nullptr) {
        return;
    }
    for (twmail_imap_view* v = s->views; v != nullptr; v = v->next) {
        if (v->count == c->listing.count && strcmp(v->mailbox, c->mailbox) == 0 &&
            strcmp(v->user, c->user) == 0 && imap_view_same(v->msgs, c->listing.msgs, v->count)) {
            free(c->listing.msgs);
            c->listing.msgs = v->msgs;
            c->listing.capacity = v->count;
            c->view = v;
            v->refs++;
            return;
        }
    }
    twmail_imap_view* v = static_cast<twmail_imap_view*>(calloc(1, sizeof *v));
    if (v == nullptr) {
        return; // the listing stays the session's own
    }
    (void)tw_str_copy(v->user, sizeof v->user, c->user);
    (void)tw_str_copy(v->mailbox, sizeof v->mailbox, c->mailbox);
    v->msgs = c->listing.msgs;
    v->count = c->listing.count;
    v->refs = 1;
    v->service = s;
    v->next = s->views;
    s->views = v;
    c->view = v;
}

void twmail_imap_view_release(twmail_imap_client* c) {
    if (c == nullptr || c->view == nullptr) {
        return;
    }
    twmail_imap_view* v = c->view;
    c->view = nullptr;
    c->listing.msgs = nullptr;
    c->listing.count = 0;
    c->listing.capacity = 0;
    if (--v->refs > 0) {
        return;
    }
    for (twmail_imap_view** p = &v->service->views; *p != nullptr; p = &(*p)->next) {
        if (*p == v) {
            *p = v->next;
            break;
        }
    }
    free(v->msgs);
    free(v);
}

int32_t twmail_imap_view_own(twmail_imap_client* c) {
    if (c == nullptr || c->view == nullptr) {
        return 0;
    }
    int32_t count = c->listing.count;
    twmail_msg* copy =
        static_cast<twmail_msg*>(malloc(sizeof(twmail_msg) * static_cast<size_t>(count)));
    if (copy == nullptr) {
        return -1;
    }
    memcpy(copy, c->listing.msgs, sizeof(twmail_msg) * static_cast<size_t>(count));
    twmail_imap_view_release(c);
    c->listing.msgs = copy;
    c->listing.count = count;
    c->listing.capacity = count;
    return 0;
}
