// Checks on arrival (see twmail_authres.h): the handle, the From domain, DMARC (record,
// alignment, policy), the Authentication-Results field and the verdict. SPF lives in
// twmail_authres_spf.cpp, DKIM verification behind twmail_dkim.h.
#include "twmail_authres.h"

#include <libpsl.h>

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_log.h"
#include "libtwutil/tw_mailfmt.h"
#include "libtwutil/tw_platform.h"
#include "twmail_dkim.h"
#include "twmail_dns.h"
#include "twmail_mime.h"

// An unfolded From value longer than this counts as no usable From.
constexpr size_t AUTHRES_FROM_SIZE = 4096;
// Room for a 255-character name and its terminator. Longer names are turned away by the copies
// whose result is checked.
constexpr size_t AUTHRES_DOMAIN_SIZE = 256;
// Both the default for pct and its upper bound, as well as the modulus of the random draw in
// authres_dmarc.
constexpr int32_t AUTHRES_PCT_ALL = 100;

// Filled by twmail_authres_init and not written again until twmail_authres_free, so the functions
// taking a const handle need no lock. Both strings are held inside the record, which leaves psl as
// the one thing to release separately.
struct twmail_authres {
    char servers[256];
    char id[256];
    // Compared with ENFORCE in authres_dmarc; the checks themselves run the same way whatever it
    // holds, so a caller that wants OFF to skip them has to ask twmail_authres_get_policy first.
    twmail_authres_policy policy;
    psl_ctx_t* psl; // owned; null: two-label fallback
};

// A DMARC record's tags that decide the outcome.
struct authres_dmarc_rec {
    // Policy for the domain that publishes the record. After a successful parse it is "none",
    // "quarantine" or "reject" in lower case, so plain strcmp works on it.
    char p[16];
    // Policy for sub-domains; empty when the tag is absent or holds an unknown word, and then p
    // stands in for it.
    char sp[16];
    uint8_t strict_dkim;
    uint8_t strict_spf;
    // Share of failing mail the policy applies to, 0 to 100.
    int32_t pct;
};

// Nulls *h before anything else can fail, so after a -1 with a non-null h the caller may still
// pass it to twmail_authres_free.
int32_t twmail_authres_init(twmail_authres** h, const char* servers, const char* authserv_id,
                            twmail_authres_policy policy, const char* psl_path) {
    if (h == nullptr) {
        return -1;
    }
    *h = nullptr;
    if (authserv_id == nullptr) {
        return -1;
    }
    twmail_authres* a = static_cast<twmail_authres*>(calloc(1, sizeof(twmail_authres)));
    if (a == nullptr) {
        return -1;
    }
    (void)tw_str_copy(a->servers, sizeof a->servers, servers);
    (void)tw_str_copy(a->id, sizeof a->id, authserv_id);
    a->policy = policy;
    // Without a path libpsl picks the newest list it can find, which may be the one built into the
    // library.
    a->psl = psl_path != nullptr ? psl_load_file(psl_path) : psl_latest(nullptr);
    // A missing list is no reason to fail: twmail_authres_org_domain tests psl on each call and
    // counts labels instead.
    if (a->psl == nullptr) {
        tw_log(TW_LOG_WARN, "[authres] public suffix list not loaded, organizational domains "
                            "are the last two labels");
    }
    *h = a;
    return 0;
}

void twmail_authres_free(twmail_authres** h) {
    if (h == nullptr || *h == nullptr) {
        return;
    }
    // Must come before the record is freed, as the pointer to the list is read from it. The list
    // may be null here after a failed load.
    psl_free((*h)->psl);
    free(*h);
    *h = nullptr;
}

twmail_authres_policy twmail_authres_get_policy(const twmail_authres* h) {
    return h != nullptr ? h->policy : twmail_authres_policy::OFF;
}

const char* twmail_authres_id(const twmail_authres* h) {
    return h != nullptr ? h->id : "";
}

// With the suffix list, mail.example.co.uk gives example.co.uk. The result is lower case because
// callers compare it with strcmp. A name of 256 characters or more fails at the first copy, and a
// too small out at the last one.
int32_t twmail_authres_org_domain(const twmail_authres* h, const char* domain, char* out,
                                  size_t out_size) {
    if (domain == nullptr || out == nullptr || out_size == 0) {
        return -1;
    }
    char lower[AUTHRES_DOMAIN_SIZE];
    if (tw_str_copy(lower, sizeof lower, domain) != 0) {
        return -1;
    }
    // Lowering comes first because the list lookup expects a lower-case name, and org will point
    // into this same buffer.
    for (char* p = lower; *p != '\0'; p++) {
        *p = tw_ascii_lower(*p);
    }
    const char* org = nullptr;
    if (h != nullptr && h->psl != nullptr) {
        // Returns a pointer into lower, so nothing is to be freed, or null when the name has no
        // registrable part.
        org = psl_registrable_domain(h->psl, lower);
    } else {
        // The last two labels.
        const char* last = strrchr(lower, '.');
        org = lower;
        if (last != nullptr) {
            // Walks back from the last dot to the one before it: mail.example.com stops at the dot
            // after "mail" and gives example.com. With a single dot, or none, org stays at the
            // start and the whole name is used.
            for (const char* p = last - 1; p >= lower; p--) {
                if (*p == '.') {
                    org = p + 1;
                    break;
                }
            }
        }
    }
    // A public suffix itself is its own organizational domain.
    return tw_str_copy(out, out_size, org != nullptr ? org : lower);
}

// The domain of the message's one From mailbox into out (lower case). 0, or -1 when the
// header holds no From, several, or one without exactly one mailbox.
static int32_t authres_from_domain(const char* msg, size_t len, char* out, size_t out_size) {
    uint8_t has_blank = 0;
    uint64_t hlen = twmail_mime_header_len(msg, len, &has_blank);
    uint64_t pos = 0;
    twmail_mime_span name;
    twmail_mime_span value;
    twmail_mime_span from = {nullptr, 0};
    int32_t count = 0;
    while (twmail_mime_field_next(msg, hlen, &pos, &name, &value) == 1) {
        // The count goes up for matching names alone, since && stops earlier on others. The first
        // value is kept while counting continues, so a second From is noticed.
        if (name.len == 4 && tw_ascii_ncasecmp(name.p, "From", 4) == 0 && count++ == 0) {
            from = value;
        }
    }
    // Two From fields could show a reader one domain while another is checked, so neither is used.
    if (count != 1) {
        return -1;
    }
    char* unfolded = static_cast<char*>(malloc(AUTHRES_FROM_SIZE));
    twmail_mime_addr_list* list =
        static_cast<twmail_mime_addr_list*>(malloc(sizeof(twmail_mime_addr_list)));
    int32_t rc = -1;
    if (unfolded != nullptr && list != nullptr) {
        // The unfolded length is checked below: a value that fills the buffer may have been cut,
        // and a cut address list could look like a single mailbox.
        size_t n = twmail_mime_unfold(from, unfolded, AUTHRES_FROM_SIZE);
        twmail_mime_addr_parse(unfolded, n, list);
        // Taken before the count is known, but read only after list->count == 1 has been tested in
        // the condition.
        const twmail_mime_addr* a = &list->addrs[0];
        if (n + 1 < AUTHRES_FROM_SIZE && list->count == 1 &&
            a->kind == twmail_mime_addr_kind::MAILBOX && a->host.len > 0 &&
            tw_str_copy_n(out, out_size, a->host.p, a->host.len) == 0) {
            for (char* p = out; *p != '\0'; p++) {
                *p = tw_ascii_lower(*p);
            }
            // Reached only when all conditions held; otherwise rc stays -1 and out may hold a
            // partial copy, which twmail_authres_check clears.
            rc = 0;
        }
    }
    free(unfolded);
    free(list);
    return rc;
}

// Reads the tags of a "v=DMARC1" record. 0, or -1 when it is not a usable record.
static int32_t authres_dmarc_parse(const char* text, authres_dmarc_rec* r) {
    // Absent tags thus read as an empty policy and relaxed alignment; pct alone has a default
    // other than zero.
    memset(r, 0, sizeof *r);
    r->pct = AUTHRES_PCT_ALL;
    const char* p = text;
    int32_t index = 0;
    uint8_t has_rua = 0;
    // One round per tag. For "v=DMARC1; p=Reject; pct=25" the rounds see v, p and pct, and the
    // result is p "reject", pct 25, relaxed alignment for both.
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ';') {
            p++;
        }
        if (*p == '\0') {
            break;
        }
        const char* name = p;
        while (*p != '\0' && *p != '=' && *p != ';' && *p != ' ' && *p != '\t') {
            p++;
        }
        size_t name_len = static_cast<size_t>(p - name);
        while (*p == ' ' || *p == '\t') {
            p++;
        }
        // A tag without '=' spoils the whole record, so "v=DMARC1; p" is not usable.
        if (*p != '=') {
            return -1;
        }
        p++;
        while (*p == ' ' || *p == '\t') {
            p++;
        }
        const char* value = p;
        while (*p != '\0' && *p != ';') {
            p++;
        }
        const char* vend = p;
        // The value ran up to the ';' or the end, so blanks before that are trimmed here: "reject
        // ;" gives "reject".
        while (vend > value && (vend[-1] == ' ' || vend[-1] == '\t')) {
            vend--;
        }
        size_t vlen = static_cast<size_t>(vend - value);
        // Lengths are compared first, so "p" does not match the beginning of "pct". The name is
        // not terminated, hence the explicit length.
        auto named = [&](const char* w) {
            return name_len == strlen(w) && tw_ascii_ncasecmp(name, w, name_len) == 0;
        };
        // v=DMARC1 must come first.
        if (index++ == 0) {
            if (!named("v") || vlen != 6 || tw_ascii_ncasecmp(value, "DMARC1", 6) != 0) {
                return -1;
            }
        } else if (named("p")) {
            (void)tw_str_copy_n(r->p, sizeof r->p, value, vlen);
        } else if (named("sp")) {
            (void)tw_str_copy_n(r->sp, sizeof r->sp, value, vlen);
        } else if (named("adkim")) {
            r->strict_dkim = vlen == 1 && (value[0] == 's' || value[0] == 'S');
        } else if (named("aspf")) {
            r->strict_spf = vlen == 1 && (value[0] == 's' || value[0] == 'S');
        } else if (named("pct")) {
            int32_t pct = 0;
            // Stopping once the value passes 100 keeps a long run of digits from overflowing:
            // "15000" ends at 150.
            for (size_t i = 0; i < vlen && pct <= AUTHRES_PCT_ALL; i++) {
                pct = (value[i] >= '0' && value[i] <= '9') ? pct * 10 + (value[i] - '0') : -1;
                if (pct < 0) {
                    break;
                }
            }
            // Out of range or not a number counts as the default: "150" and "5x" both give 100.
            r->pct = (pct >= 0 && pct <= AUTHRES_PCT_ALL) ? pct : AUTHRES_PCT_ALL;
        } else if (named("rua")) {
            has_rua = 1;
        }
    }
    auto known = [](const char* v) {
        return tw_ascii_casecmp(v, "none") == 0 || tw_ascii_casecmp(v, "quarantine") == 0 ||
               tw_ascii_casecmp(v, "reject") == 0;
    };
    if (!known(r->p)) {
        // A record with a reporting address but no valid policy is read as p=none.
        if (!has_rua) {
            return -1;
        }
        (void)tw_str_copy(r->p, sizeof r->p, "none");
    }
    // An unknown sp is dropped rather than failing the record, so sub-domains fall under p.
    if (r->sp[0] != '\0' && !known(r->sp)) {
        r->sp[0] = '\0';
    }
    // The value was matched without regard to case but is later compared with strcmp and written
    // into the field, so it is stored in lower case.
    for (char* q = r->p; *q != '\0'; q++) {
        *q = tw_ascii_lower(*q);
    }
    for (char* q = r->sp; *q != '\0'; q++) {
        *q = tw_ascii_lower(*q);
    }
    return 0;
}

// The DMARC record for the From domain, else for its organizational domain. OK with *rec
// and *at_org set, NODATA when neither publishes one, TEMP when the lookup failed.
static twmail_dns_status authres_dmarc_fetch(const twmail_authres* h, const char* from,
                                             const char* org, authres_dmarc_rec* rec,
                                             uint8_t* at_org) {
    twmail_dns_txt* txt =
        static_cast<twmail_dns_txt*>(malloc(sizeof(twmail_dns_txt) * TWMAIL_DNS_MAX_TXT));
    // Out of memory is reported like a failed lookup, so the outcome becomes temperror and not "no
    // policy published".
    if (txt == nullptr) {
        return TWMAIL_DNS_TEMP;
    }
    twmail_dns_status result = TWMAIL_DNS_NODATA;
    // Round 0 asks at the From domain, round 1 at the organizational domain. For mail.example.com
    // these are _dmarc.mail.example.com and then _dmarc.example.com.
    for (int32_t round = 0; round < 2 && result == TWMAIL_DNS_NODATA; round++) {
        const char* domain = round == 0 ? from : org;
        // The From domain is its own organizational domain here; a second query would ask the same
        // name again.
        if (round == 1 && strcmp(from, org) == 0) {
            break;
        }
        // "_dmarc." takes 7 characters, so a 255-character domain needs 263 bytes with the
        // terminator and fits in 264.
        char name[AUTHRES_DOMAIN_SIZE + 8];
        if (tw_str_format(name, sizeof name, "_dmarc.%s", domain) != 0) {
            break;
        }
        int32_t count = 0;
        twmail_dns_status st =
            twmail_dns_lookup_txt(h->servers, name, txt, TWMAIL_DNS_MAX_TXT, &count);
        // A failed lookup ends the search at once. Going on to the organizational domain could
        // apply its policy although the From domain has a record of its own.
        if (st == TWMAIL_DNS_TEMP) {
            result = TWMAIL_DNS_TEMP;
            break;
        }
        int32_t usable = 0;
        for (int32_t i = 0; st == TWMAIL_DNS_OK && i < count; i++) {
            authres_dmarc_rec r;
            // Other TXT records at the name fail to parse and are not counted. *rec may be written
            // even when the result is not OK, so the caller must look at the status first.
            if (authres_dmarc_parse(txt[i].text, &r) == 0 && usable++ == 0) {
                *rec = r;
            }
        }
        // Several records are as none at all.
        if (usable == 1) {
            *at_org = round == 1 ? 1 : 0;
            result = TWMAIL_DNS_OK;
        }
    }
    free(txt);
    return result;
}

// The acquire load pairs with a store by another thread; the flag is looked at between steps and
// does not interrupt a lookup under way.
static bool authres_cancelled(const twmail_authres_input* in) {
    return in->cancel != nullptr && __atomic_load_n(in->cancel, __ATOMIC_ACQUIRE) != 0;
}

// Whether domain is aligned with the From domain: equal (strict) or of the same
// organizational domain (relaxed).
static bool authres_aligned(const twmail_authres* h, const char* domain, const char* from,
                            const char* from_org, uint8_t strict) {
    // A signature without a domain, or an empty envelope domain, must not match by accident.
    if (domain == nullptr || domain[0] == '\0') {
        return false;
    }
    // Equality satisfies both modes, so it is tested before the organizational domain is worked
    // out.
    if (tw_ascii_casecmp(domain, from) == 0) {
        return true;
    }
    // In relaxed mode bounce.example.com is aligned with From news.example.com, since both reduce
    // to example.com; in strict mode it is not. from_org must come from twmail_authres_org_domain
    // as well, as strcmp relies on both being lower case.
    char org[AUTHRES_DOMAIN_SIZE];
    return !strict && twmail_authres_org_domain(h, domain, org, sizeof org) == 0 &&
           strcmp(org, from_org) == 0;
}

// Appends text to the field being built; a field that would not fit keeps what it has.
static void authres_add(char* out, size_t out_size, size_t* used, const char* text) {
    // *used is the length of the text so far and stays below out_size, so there is room for at
    // least the terminator.
    if (tw_str_copy(out + *used, out_size - *used, text) == 0) {
        *used += strlen(out + *used);
    } else {
        // The failed copy may have left part of text behind; putting the terminator back drops the
        // piece as a whole.
        out[*used] = '\0';
    }
}

// A value as a header field may carry it: printable ASCII without ';', '(' or ')' (a hostile
// domain or sender must not add results of its own); "unknown" when nothing is left.
static void authres_clean(char* out, size_t out_size, const char* in) {
    // The loop keeps one byte for the terminator and cuts longer input. out_size must be at least
    // 1.
    size_t n = 0;
    for (const char* p = in; *p != '\0' && n + 1 < out_size; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        out[n++] =
            (c <= ' ' || c >= 127 || c == ';' || c == '(' || c == ')' || c == '"' || c == '\\')
                ? '?'
                : *p;
    }
    out[n] = '\0';
    if (n == 0) {
        (void)tw_str_copy(out, out_size, "unknown");
    }
}

// Builds the field from results already in r, so it runs after authres_dmarc. Each method begins
// with ";", CR LF and a tab, which folds the field into one line per method. A piece is formatted
// in part and then added as a whole.
static void authres_header(const twmail_authres* h, const twmail_authres_input* in,
                           const twmail_dkim_check* dkim, int32_t dkim_count,
                           twmail_authres_result* r) {
    char* out = r->header;
    size_t size = sizeof r->header;
    size_t used = 0;
    char part[640];
    char v1[300];
    char v2[80];
    authres_clean(v1, sizeof v1, h->id);
    (void)tw_str_format(part, sizeof part, "Authentication-Results: %s;\r\n\tspf=%s ", v1,
                        twmail_spf_result_text(r->spf));
    authres_add(out, size, &used, part);
    // Names the identity SPF was run on, by the same test as in twmail_authres_check; the two must
    // stay in step.
    if (in->mail_from[0] != '\0') {
        authres_clean(v1, sizeof v1, in->mail_from);
        (void)tw_str_format(part, sizeof part, "smtp.mailfrom=%s", v1);
    } else {
        authres_clean(v1, sizeof v1, in->helo);
        (void)tw_str_format(part, sizeof part, "smtp.helo=%s", v1);
    }
    authres_add(out, size, &used, part);
    // Also written when verification was skipped because of cancellation or lack of memory.
    if (dkim_count == 0) {
        authres_add(out, size, &used, ";\r\n\tdkim=none");
    }
    for (int32_t i = 0; i < dkim_count; i++) {
        // Indexed by the numeric value of the result, so the words must keep the order of
        // twmail_dkim_verdict, and a new value there needs a word here.
        static const char* const s_dkim_words[] = {"none",    "pass",      "fail",
                                                   "neutral", "temperror", "permerror"};
        authres_clean(v1, sizeof v1, dkim[i].domain);
        authres_clean(v2, sizeof v2, dkim[i].b_prefix);
        char sel[80];
        authres_clean(sel, sizeof sel, dkim[i].selector);
        // Stays empty when there is no reason, so the format below needs no second form.
        char reason[96] = "";
        if (dkim[i].reason[0] != '\0') {
            (void)tw_str_format(reason, sizeof reason, " (%s)", dkim[i].reason);
        }
        (void)tw_str_format(
            part, sizeof part, ";\r\n\tdkim=%s%s header.d=%s header.s=%s header.b=%s",
            s_dkim_words[static_cast<int32_t>(dkim[i].result)], reason, v1, sel, v2);
        authres_add(out, size, &used, part);
    }
    if (r->from_domain[0] != '\0') {
        authres_clean(v1, sizeof v1, r->from_domain);
        // dmarc_policy is filled in for these two results alone; for the others "(p=)" would be
        // written.
        if (r->dmarc == twmail_dmarc_result::PASS || r->dmarc == twmail_dmarc_result::FAIL) {
            (void)tw_str_format(part, sizeof part, ";\r\n\tdmarc=%s (p=%s) header.from=%s",
                                twmail_dmarc_result_text(r->dmarc), r->dmarc_policy, v1);
        } else {
            (void)tw_str_format(part, sizeof part, ";\r\n\tdmarc=%s header.from=%s",
                                twmail_dmarc_result_text(r->dmarc), v1);
        }
    } else {
        (void)tw_str_format(part, sizeof part, ";\r\n\tdmarc=%s",
                            twmail_dmarc_result_text(r->dmarc));
    }
    authres_add(out, size, &used, part);
    authres_add(out, size, &used, "\r\n");
}

// DMARC for the message whose SPF and DKIM results are known; sets dmarc, dmarc_policy and
// the verdict.
static void authres_dmarc(const twmail_authres* h, const twmail_authres_input* in,
                          const char* spf_domain, const twmail_dkim_check* dkim, int32_t dkim_count,
                          twmail_authres_result* r) {
    char org[AUTHRES_DOMAIN_SIZE];
    authres_dmarc_rec rec;
    uint8_t at_org = 0;
    // Without one From domain there is nothing to align with. As with the other early returns,
    // verdict keeps the DELIVER that twmail_authres_check set.
    if (r->from_domain[0] == '\0') {
        r->dmarc = twmail_dmarc_result::PERMERROR;
        return;
    }
    if (twmail_authres_org_domain(h, r->from_domain, org, sizeof org) != 0) {
        r->dmarc = twmail_dmarc_result::PERMERROR;
        return;
    }
    // When the server is stopping no query is sent, and the TEMP put in its place leads to
    // temperror below.
    twmail_dns_status st = authres_cancelled(in)
                               ? TWMAIL_DNS_TEMP
                               : authres_dmarc_fetch(h, r->from_domain, org, &rec, &at_org);
    if (st == TWMAIL_DNS_TEMP) {
        r->dmarc = twmail_dmarc_result::TEMPERROR;
        return;
    }
    // Neither domain publishes a usable record. rec is unset on this path and must not be read.
    if (st != TWMAIL_DNS_OK) {
        r->dmarc = twmail_dmarc_result::NONE;
        return;
    }
    // SPF counts only when it passed and its domain is aligned: a pass for bulk.example.net does
    // nothing for a From at example.com.
    bool pass = r->spf == twmail_spf_result::PASS &&
                authres_aligned(h, spf_domain, r->from_domain, org, rec.strict_spf);
    // One passing, aligned signature is enough, so the loop ends at the first and is skipped when
    // SPF has already satisfied DMARC.
    for (int32_t i = 0; i < dkim_count && !pass; i++) {
        pass = dkim[i].result == twmail_dkim_verdict::PASS &&
               authres_aligned(h, dkim[i].domain, r->from_domain, org, rec.strict_dkim);
    }
    // sp matters only for a record found at the organizational domain. With "p=none; sp=reject" at
    // example.com, mail from news.example.com without a record of its own gets reject, while mail
    // from example.com gets none.
    const char* policy = (at_org && rec.sp[0] != '\0') ? rec.sp : rec.p;
    (void)tw_str_copy(r->dmarc_policy, sizeof r->dmarc_policy, policy);
    r->dmarc = pass ? twmail_dmarc_result::PASS : twmail_dmarc_result::FAIL;
    // With RECORD the result and the policy still reach the field, but the verdict stays DELIVER.
    if (pass || h->policy != twmail_authres_policy::ENFORCE) {
        return;
    }
    // pct: the policy applies to that share of failing mail; the rest gets the next
    // milder treatment.
    bool applies = rec.pct >= AUTHRES_PCT_ALL ||
                   static_cast<int32_t>(tw_random_u32() % AUTHRES_PCT_ALL) < rec.pct;
    // With pct=25 the draw is 0 to 99 and values 0 to 24 are refused; the remaining 75 in a
    // hundred go to Junk.
    if (strcmp(policy, "reject") == 0) {
        r->verdict = applies ? twmail_authres_verdict::REJECT : twmail_authres_verdict::JUNK;
    } else if (strcmp(policy, "quarantine") == 0 && applies) {
        r->verdict = twmail_authres_verdict::JUNK;
    }
}

// SPF and DKIM run first, the From domain is read next, DMARC combines the three, and the field is
// written last because it reports them all. A failed check is not a failed call: lookup errors
// show up in the results and 0 is returned.
int32_t twmail_authres_check(const twmail_authres* h, const twmail_authres_input* in,
                             const char* msg, size_t len, twmail_authres_result* out) {
    if (h == nullptr || in == nullptr || in->peer_ip == nullptr || in->helo == nullptr ||
        in->mail_from == nullptr || msg == nullptr || out == nullptr) {
        return -1;
    }
    // Zero stands for NONE in both results and DELIVER in the verdict, and empties the strings.
    // The early returns in authres_dmarc depend on this.
    memset(out, 0, sizeof *out);
    // SPF of the envelope sender; for the null sender the HELO name is the identity.
    char identity[AUTHRES_DOMAIN_SIZE * 2];
    // Kept past the SPF call, since DMARC alignment needs the domain that SPF was run on.
    const char* spf_domain;
    if (in->mail_from[0] != '\0') {
        (void)tw_str_copy(identity, sizeof identity, in->mail_from);
        spf_domain = tw_mailaddr_domain(in->mail_from);
    } else {
        (void)tw_str_format(identity, sizeof identity, "postmaster@%s", in->helo);
        spf_domain = in->helo;
    }
    out->spf =
        twmail_spf_check(h->servers, in->peer_ip, spf_domain, identity, in->helo, in->cancel);
    // Zeroed, so text that is not filled in reads as empty. Without memory the message simply
    // counts as unsigned.
    twmail_dkim_check* dkim =
        static_cast<twmail_dkim_check*>(calloc(TWMAIL_DKIM_MAX_VERIFY, sizeof(twmail_dkim_check)));
    // Must not exceed the TWMAIL_DKIM_MAX_VERIFY entries allocated, as both later loops run up to
    // it.
    int32_t dkim_count =
        dkim != nullptr && !authres_cancelled(in)
            ? twmail_dkim_verify(h->servers, msg, len, dkim, TWMAIL_DKIM_MAX_VERIFY)
            : 0;
    if (authres_from_domain(msg, len, out->from_domain, sizeof out->from_domain) != 0) {
        // An empty from_domain is how authres_dmarc and authres_header learn that there is no
        // usable From.
        out->from_domain[0] = '\0';
    }
    authres_dmarc(h, in, spf_domain, dkim, dkim_count, out);
    authres_header(h, in, dkim, dkim_count, out);
    free(dkim);
    return 0;
}

// Runs no lookups and accepts a null handle, for which the id is written as "unknown".
void twmail_authres_unchecked(const twmail_authres* h, const char* auth_user, char* out,
                              size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return;
    }
    char id[AUTHRES_DOMAIN_SIZE];
    authres_clean(id, sizeof id, twmail_authres_id(h));
    if (auth_user != nullptr && auth_user[0] != '\0') {
        char user[AUTHRES_DOMAIN_SIZE];
        // The user name comes from the client's login, so it is cleaned in the same way as names
        // from a message.
        authres_clean(user, sizeof user, auth_user);
        (void)tw_str_format(
            out, out_size, "Authentication-Results: %s;\r\n\tauth=pass smtp.auth=%s\r\n", id, user);
    } else {
        (void)tw_str_format(out, out_size, "Authentication-Results: %s; none\r\n", id);
    }
}

// Whether the field value at p (after the colon) names authserv-id id.
static bool authres_claims(const char* p, const char* end, const char* id) {
    // The field may be folded right after the colon, so line ends are skipped along with blanks.
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
        p++;
    }
    // A comment before the id is skipped.
    if (p < end && *p == '(') {
        // Counts nested parentheses: "(a (b)) mx.example.net" goes to 1, 2, 1, 0 and stops behind
        // the outer one. If the comment never closes, p reaches end and the name is empty.
        int32_t depth = 0;
        for (; p < end; p++) {
            depth += *p == '(' ? 1 : (*p == ')' ? -1 : 0);
            if (depth == 0) {
                p++;
                break;
            }
        }
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
            p++;
        }
    }
    const char* start = p;
    // The name ends at the first ';', blank or comment, so a version number behind it is not part
    // of the comparison.
    while (p < end && *p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '(') {
        p++;
    }
    size_t n = strlen(id);
    // The equal length keeps mx.example.net from matching mx.example.network, and bounds the
    // comparison to the bytes scanned.
    return static_cast<size_t>(p - start) == n && tw_ascii_ncasecmp(start, id, n) == 0;
}

// Removing claims under our own name must happen before our field is added, as that one would
// match too. Without an id nothing can be ours. The bytes behind the new length are left as they
// were, so the caller must use the returned value.
size_t twmail_authres_strip(const twmail_authres* h, char* msg, size_t len) {
    if (h == nullptr || msg == nullptr || h->id[0] == '\0') {
        return len;
    }
    static const char s_name[] = "Authentication-Results:";
    constexpr size_t name_len = sizeof s_name - 1;
    size_t pos = 0;
    while (pos < len) {
        size_t le = pos;
        while (le < len && msg[le] != '\n') {
            le++;
        }
        // Checked before the name, so a body line that looks like the field is not touched.
        if (le == pos || (le == pos + 1 && msg[pos] == '\r')) {
            break; // the empty line ends the header
        }
        size_t next = le < len ? le + 1 : le;
        // A line starting with a blank or tab continues the field; next moves past all of them so
        // that a folded field is removed in one piece.
        while (next < len && (msg[next] == ' ' || msg[next] == '\t')) {
            while (next < len && msg[next] != '\n') {
                next++;
            }
            next = next < len ? next + 1 : next;
        }
        // The length test comes first and keeps the comparison inside msg when little is left.
        if (len - pos > name_len && tw_ascii_ncasecmp(msg + pos, s_name, name_len) == 0 &&
            authres_claims(msg + pos + name_len, msg + next, h->id)) {
            // With len 1000 and a field from 100 to 180, 820 bytes move down to 100 and len
            // becomes 920.
            memmove(msg + pos, msg + next, len - next);
            len -= next - pos;
            // pos stays put because the following field has just moved there; stepping on would
            // skip it.
            continue;
        }
        pos = next;
    }
    return len;
}

// Without a default label a compiler can warn when a new value lacks a word. Numbers outside the
// enum fall through to "none".
const char* twmail_dmarc_result_text(twmail_dmarc_result r) {
    switch (r) {
        case twmail_dmarc_result::NONE:
            return "none";
        case twmail_dmarc_result::PASS:
            return "pass";
        case twmail_dmarc_result::FAIL:
            return "fail";
        case twmail_dmarc_result::TEMPERROR:
            return "temperror";
        case twmail_dmarc_result::PERMERROR:
            return "permerror";
    }
    return "none";
}
