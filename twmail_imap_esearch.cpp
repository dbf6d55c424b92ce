// SEARCH with result options: the ESEARCH answer (MIN, MAX, COUNT, ALL as a compact set) and
// the saved result that "$" names in later commands of the same selection. The search itself
// runs in the SEARCH code; this file reads the options and shapes the answer.
#include "twmail_imap_internal.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"

// Result options of one SEARCH RETURN (...).
constexpr uint32_t IMAP_ESEARCH_MIN = 1;
constexpr uint32_t IMAP_ESEARCH_MAX = 2;
constexpr uint32_t IMAP_ESEARCH_ALL = 4;
constexpr uint32_t IMAP_ESEARCH_COUNT = 8;
constexpr uint32_t IMAP_ESEARCH_SAVE = 16;

struct imap_esearch_option {
    const char* name;
    uint32_t bit;
};

static const imap_esearch_option s_esearch_options[] = {
    {"MIN", IMAP_ESEARCH_MIN},     {"MAX", IMAP_ESEARCH_MAX},   {"ALL", IMAP_ESEARCH_ALL},
    {"COUNT", IMAP_ESEARCH_COUNT}, {"SAVE", IMAP_ESEARCH_SAVE},
};

// Reads "(opt opt ...)" at p. 0 with the bits and *rest after the list; -1 malformed.
static int32_t esearch_options(const char* p, uint32_t* bits, const char** rest) {
    *bits = 0;
    while (*p == ' ') {
        p++;
    }
    if (*p != '(') {
        return -1;
    }
    p++;
    // Each round reads one option; the list ends at its parenthesis.
    while (*p != ')') {
        while (*p == ' ') {
            p++;
        }
        const char* w = p;
        while (*p != '\0' && *p != ' ' && *p != ')') {
            p++;
        }
        size_t len = static_cast<size_t>(p - w);
        if (len == 0) {
            if (*p != ')') {
                return -1;
            }
            break;
        }
        bool known = false;
        for (const imap_esearch_option& o : s_esearch_options) {
            if (strlen(o.name) == len && tw_ascii_ncasecmp(w, o.name, len) == 0) {
                *bits |= o.bit;
                known = true;
            }
        }
        if (!known) {
            return -1;
        }
    }
    // An empty list asks for the matches as ALL does.
    if (*bits == 0) {
        *bits = IMAP_ESEARCH_ALL;
    }
    *rest = p + 1;
    return 0;
}

void twmail_imap_saved_free(twmail_imap_client* c) {
    if (c == nullptr) {
        return;
    }
    free(c->saved_uids);
    c->saved_uids = nullptr;
    c->saved_count = 0;
}

void twmail_imap_saved_set(const twmail_imap_client* c, twmail_seqset* out) {
    memset(out, 0, sizeof *out);
    if (c == nullptr || c->saved_count == 0 || c->listing.count == 0) {
        return;
    }
    out->items =
        static_cast<int32_t*>(malloc(sizeof(int32_t) * static_cast<size_t>(c->saved_count)));
    if (out->items == nullptr) {
        return;
    }
    // Both are in UID order: one walk finds the messages still there.
    int32_t j = 0;
    for (int32_t i = 0; i < c->listing.count && j < c->saved_count; i++) {
        uint32_t uid = c->listing.msgs[i].uid;
        while (j < c->saved_count && c->saved_uids[j] < uid) {
            j++;
        }
        if (j < c->saved_count && c->saved_uids[j] == uid) {
            out->items[out->count++] = i + 1;
        }
    }
}

// Keeps the matches as the saved result (their UIDs); out of memory keeps none.
static void esearch_save(twmail_imap_client* c, const uint8_t* hits, int32_t found) {
    twmail_imap_saved_free(c);
    if (found <= 0) {
        return;
    }
    c->saved_uids = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * static_cast<size_t>(found)));
    for (int32_t i = 0; c->saved_uids != nullptr && i < c->listing.count; i++) {
        if (hits[i]) {
            c->saved_uids[c->saved_count++] = c->listing.msgs[i].uid;
        }
    }
}

// Writes the ESEARCH line of the matches.
static void esearch_answer(twmail_imap_client* c, twmail_imap_out* o, const char* tag, bool is_uid,
                           uint32_t bits, const uint8_t* hits, int32_t found) {
    uint32_t* ids = static_cast<uint32_t*>(
        malloc(sizeof(uint32_t) * static_cast<size_t>(found > 0 ? found : 1)));
    if (ids == nullptr) {
        o->failed = 1;
        return;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < c->listing.count; i++) {
        if (hits[i]) {
            ids[n++] = is_uid ? c->listing.msgs[i].uid : static_cast<uint32_t>(i + 1);
        }
    }
    char quoted[2 * TWMAIL_IMAP_TAG_SIZE + 8];
    size_t qlen = 0;
    if (twmail_imap_quote(tag, strlen(tag), quoted, sizeof quoted, &qlen) != 0) {
        quoted[0] = '\0';
    }
    twmail_imap_out_format(o, "* ESEARCH (TAG %s)%s", quoted, is_uid ? " UID" : "");
    if ((bits & IMAP_ESEARCH_MIN) && n > 0) {
        twmail_imap_out_format(o, " MIN %u", ids[0]);
    }
    if ((bits & IMAP_ESEARCH_MAX) && n > 0) {
        twmail_imap_out_format(o, " MAX %u", ids[n - 1]);
    }
    if (bits & IMAP_ESEARCH_COUNT) {
        twmail_imap_out_format(o, " COUNT %d", n);
    }
    if ((bits & IMAP_ESEARCH_ALL) && n > 0) {
        twmail_imap_out_text(o, " ALL ");
        twmail_imap_out_uid_set(o, ids, n);
    }
    twmail_imap_out_text(o, "\r\n");
    free(ids);
}

// A SEARCH RETURN while its matches are gathered.
struct esearch_job {
    uint32_t bits;
    bool is_uid;
    uint8_t* hits; // one byte per message of the listing
    int32_t found;
};

static int32_t esearch_match(twmail_imap_server* s, twmail_imap_client* c, void* ctx, int32_t seq) {
    (void)s;
    (void)c;
    esearch_job* j = static_cast<esearch_job*>(ctx);
    j->hits[seq - 1] = 1;
    j->found++;
    return 0;
}

static int32_t esearch_done(twmail_imap_server* s, twmail_imap_client* c, void* ctx, uint8_t failed,
                            int64_t until) {
    (void)s;
    (void)until;
    (void)failed; // matching only marks bytes: it cannot fail
    esearch_job* j = static_cast<esearch_job*>(ctx);
    if (j->bits & IMAP_ESEARCH_SAVE) {
        esearch_save(c, j->hits, j->found);
    }
    twmail_imap_out o;
    memset(&o, 0, sizeof o);
    // SAVE alone answers nothing but the tagged line.
    if ((j->bits & ~IMAP_ESEARCH_SAVE) != 0) {
        esearch_answer(c, &o, c->tag, j->is_uid, j->bits, j->hits, j->found);
    }
    if (twmail_imap_out_flush(c, &o) != 0) {
        (void)twmail_imap_send(c, "%s NO Server out of memory", c->tag);
    } else {
        (void)twmail_imap_send(
            c, j->is_uid ? "%s OK UID SEARCH completed" : "%s OK SEARCH completed", c->tag);
    }
    twmail_imap_out_free(&o);
    return 0;
}

static void esearch_free(void* ctx) {
    esearch_job* j = static_cast<esearch_job*>(ctx);
    if (j != nullptr) {
        free(j->hits);
        free(j);
    }
}

static const twmail_imap_gather_ops s_esearch_ops = {esearch_match, esearch_done, esearch_free, 0};

void twmail_imap_cmd_esearch(twmail_imap_server* s, twmail_imap_client* c, const char* tag,
                             const char* args, bool is_uid) {
    if (s == nullptr || c == nullptr || tag == nullptr || args == nullptr) {
        return;
    }
    uint32_t bits = 0;
    const char* rest = "";
    if (esearch_options(args, &bits, &rest) != 0) {
        (void)twmail_imap_send(c, "%s BAD Invalid search return options", tag);
        return;
    }
    esearch_job* j = static_cast<esearch_job*>(calloc(1, sizeof(esearch_job)));
    if (j != nullptr) {
        j->bits = bits;
        j->is_uid = is_uid;
        j->hits = static_cast<uint8_t*>(calloc(static_cast<size_t>(c->listing.count) + 1, 1));
    }
    int32_t rc = j != nullptr && j->hits != nullptr
                     ? twmail_imap_search_gather(s, c, tag, rest, &s_esearch_ops, j)
                     : -3;
    if (rc == 0) {
        return;
    }
    esearch_free(j);
    if (bits & IMAP_ESEARCH_SAVE) {
        // A search that fails leaves an empty result, so "$" never names stale messages.
        twmail_imap_saved_free(c);
    }
    if (rc == -2) {
        (void)twmail_imap_send(c, "%s NO [BADCHARSET (US-ASCII UTF-8)] Unsupported charset", tag);
    } else if (rc == -1) {
        (void)twmail_imap_send(c, "%s BAD Invalid search arguments", tag);
    } else {
        (void)twmail_imap_send(c, "%s NO Server out of memory", tag);
    }
}
