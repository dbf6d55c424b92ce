// SPF evaluation for the checks on arrival (see twmail_authres.h): the sender domain's
// "v=spf1" record, its mechanisms in order (all, include, a, mx, ip4, ip6, exists; ptr is
// never matched, as its use is discouraged and it costs unbounded lookups), the redirect
// modifier, and macros in target domains. Lookups are counted against the limits;
// the state of one evaluation lives in a record on the caller's stack.
#include "twmail_authres.h"

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"
#include "twmail_dns.h"

// One expanded target domain.
constexpr size_t SPF_DOMAIN_SIZE = TWMAIL_DNS_NAME_SIZE;
// Nested includes and redirects.
constexpr int32_t SPF_MAX_DEPTH = 10;

// One record serves the whole evaluation: nested includes and redirects get the same pointer, so
// the counters add up over all records read and the deadline holds for all of them together. The
// strings are borrowed from the caller of twmail_spf_check and must outlive the call.
struct spf_ctx {
    const char* servers;
    // The client's address in binary; family is 4 or 6 and decides which networks and prefix
    // lengths are compared.
    tw_addr ip;
    const char* ip_text;
    const char* sender; // local@domain
    const char* helo;
    // Terms counted so far; never reset, not even when an include returns.
    int32_t lookups;
    int32_t void_lookups;
    // A point in time, not a duration, so a nested record gets what is left and not a new budget.
    int64_t deadline;      // seconds; later lookups give temperror
    const uint8_t* cancel; // may be null; nonzero: later lookups give temperror
};

// Plain ASCII ranges: the answer does not depend on the locale, and bytes above 127 are simply not
// letters.
static bool spf_is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool spf_is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Counts one term that looks something up. false when the limit is passed.
static bool spf_count_lookup(spf_ctx* x) {
    // The tenth term is still allowed; the eleventh makes the count 11 and gives false, which
    // callers turn into a permanent error.
    return ++x->lookups <= TWMAIL_SPF_MAX_LOOKUPS;
}

// Counts a lookup that found nothing. false when too many did.
static bool spf_count_void(spf_ctx* x, twmail_dns_status st) {
    // A name that does not exist and one without records of the type both count; a temporary
    // failure does not. The third such answer gives false.
    if (st == TWMAIL_DNS_NXDOMAIN || st == TWMAIL_DNS_NODATA) {
        return ++x->void_lookups <= TWMAIL_SPF_MAX_VOID_LOOKUPS;
    }
    return true;
}

static bool spf_out_of_time(const spf_ctx* x) {
    // Asked before a lookup begins, so one already running may end after the deadline.
    return tw_time_now() > x->deadline ||
           (x->cancel != nullptr && __atomic_load_n(x->cancel, __ATOMIC_ACQUIRE) != 0);
}

// The value of one macro letter into out.
static void spf_macro_value(const spf_ctx* x, char letter, const char* domain, char* out,
                            size_t out_size) {
    // The last '@' separates the parts, since a quoted local part may contain one itself.
    const char* at = strrchr(x->sender, '@');
    switch (tw_ascii_lower(letter)) {
        case 's':
            (void)tw_str_copy(out, out_size, x->sender);
            break;
        case 'l':
            (void)tw_str_copy_n(out, out_size, x->sender,
                                at != nullptr ? static_cast<size_t>(at - x->sender) : 0);
            break;
        case 'o':
            (void)tw_str_copy(out, out_size, at != nullptr ? at + 1 : x->sender);
            break;
        // The domain whose record is being read, which inside an include is the included one and
        // not the sender's.
        case 'd':
            (void)tw_str_copy(out, out_size, domain);
            break;
        case 'i':
            if (x->ip.family == 4) {
                (void)tw_str_format(out, out_size, "%u.%u.%u.%u", x->ip.bytes[0], x->ip.bytes[1],
                                    x->ip.bytes[2], x->ip.bytes[3]);
            } else {
                // IPv6: every nibble, dot-separated.
                size_t used = 0;
                static const char s_hex[] = "0123456789abcdef";
                // Each byte gives two hex digits with dots: 0x20 becomes "2.0.". Sixteen bytes
                // take 64 places, the last of which is the terminator in place of a dot. So
                // 2001:db8::1 starts "2.0.0.1.0.d.b.8".
                for (size_t i = 0; i < 16 && used + 4 < out_size; i++) {
                    out[used++] = s_hex[x->ip.bytes[i] >> 4];
                    out[used++] = '.';
                    out[used++] = s_hex[x->ip.bytes[i] & 0x0F];
                    out[used++] = i + 1 < 16 ? '.' : '\0';
                }
                // Needed when a small buffer ends the loop early, since the text then has no
                // terminator yet.
                out[used < out_size ? used : out_size - 1] = '\0';
            }
            break;
        case 'v':
            (void)tw_str_copy(out, out_size, x->ip.family == 4 ? "in-addr" : "ip6");
            break;
        case 'h':
            (void)tw_str_copy(out, out_size, x->helo);
            break;
        default:
            // Other letters expand to nothing rather than failing the record.
            out[0] = '\0';
            break;
    }
}

// Applies the transformers of a macro (digits: keep that many right-hand parts; r:
// reverse; the delimiters that split, "." by default) to value, appending to out.
static int32_t spf_macro_transform(const char* value, int32_t keep, bool reverse,
                                   const char* delims, size_t delim_len, char* out, size_t out_size,
                                   size_t* used) {
    // The pieces are pointers into value and not copies, so value must not overlap out.
    const char* parts[128];
    size_t lens[128];
    int32_t n = 0;
    const char* p = value;
    const char* start = p;
    for (;; p++) {
        // The terminator is tested first and closes the last piece. Adjacent delimiters give empty
        // pieces, which are kept.
        bool split = *p == '\0' || memchr(delims, *p, delim_len) != nullptr;
        if (!split) {
            continue;
        }
        // Checked before storing, so 128 pieces fit and one more is an error.
        if (n == 128) {
            return -1;
        }
        parts[n] = start;
        lens[n] = static_cast<size_t>(p - start);
        n++;
        if (*p == '\0') {
            break;
        }
        start = p + 1;
    }
    int32_t first = 0;
    // Reversal comes before the cut below, and the order matters: for "example.com" with r and one
    // part, the reversed list is com, example and the result "example"; cutting first would give
    // "com".
    if (reverse) {
        for (int32_t i = 0; i < n / 2; i++) {
            const char* tp = parts[i];
            size_t tl = lens[i];
            parts[i] = parts[n - 1 - i];
            lens[i] = lens[n - 1 - i];
            parts[n - 1 - i] = tp;
            lens[n - 1 - i] = tl;
        }
    }
    // A keep of 0 means no number was given, so all parts stay. With 2, mail.example.com gives
    // example.com.
    if (keep > 0 && keep < n) {
        first = n - keep;
    }
    for (int32_t i = first; i < n; i++) {
        // The 2 covers a joining dot and the terminator.
        if (*used + lens[i] + 2 > out_size) {
            return -1;
        }
        if (i > first) {
            // Parts are joined by a dot whatever they were split at: "first-last" split at '-'
            // becomes "first.last".
            out[(*used)++] = '.';
        }
        memcpy(out + *used, parts[i], lens[i]);
        *used += lens[i];
    }
    out[*used] = '\0';
    return 0;
}

// Expands the macros of a target domain [p, end) for domain into out. 0, or -1 for a
// malformed macro or a result that does not fit (a permanent error).
static int32_t spf_expand(const spf_ctx* x, const char* p, const char* end, const char* domain,
                          char* out, size_t out_size) {
    size_t used = 0;
    out[0] = '\0';
    while (p < end) {
        if (*p != '%') {
            // Room for this character and the terminator, which is rewritten after each step so
            // that out is a valid string throughout.
            if (used + 2 > out_size) {
                return -1;
            }
            out[used++] = *p++;
            out[used] = '\0';
            continue;
        }
        if (p + 1 >= end) {
            return -1;
        }
        char k = p[1];
        // The three escapes without braces: "%%" gives a percent sign, "%_" a space and "%-" the
        // text "%20".
        if (k == '%' || k == '_' || k == '-') {
            const char* lit = k == '%' ? "%" : (k == '_' ? " " : "%20");
            size_t n = strlen(lit);
            if (used + n + 1 > out_size) {
                return -1;
            }
            // Copies the terminator of the literal as well.
            memcpy(out + used, lit, n + 1);
            used += n;
            p += 2;
            continue;
        }
        // The shortest macro, such as "%{d}", takes four characters, so p[3] must still lie before
        // end.
        if (k != '{' || p + 3 >= end || !spf_is_alpha(p[2])) {
            return -1;
        }
        const char* q = p + 3;
        int32_t keep = 0;
        while (q < end && spf_is_digit(*q)) {
            keep = keep * 10 + (*q - '0');
            // Stops long numbers before they can overflow. More than 128 parts could not be stored
            // anyway.
            if (keep > 128) {
                return -1;
            }
            q++;
        }
        bool reverse = q < end && (*q == 'r' || *q == 'R');
        if (reverse) {
            q++;
        }
        // Points into the record and is not terminated, which is why the length goes along with
        // it. An empty run means the default, a dot.
        const char* delims = q;
        while (q < end && *q != '}') {
            if (strchr(".-+,/_=", *q) == nullptr) {
                return -1;
            }
            q++;
        }
        // The closing brace is missing.
        if (q == end) {
            return -1;
        }
        size_t delim_len = static_cast<size_t>(q - delims);
        char value[SPF_DOMAIN_SIZE * 2];
        spf_macro_value(x, p[2], domain, value, sizeof value);
        // Appends at used and moves it on, so text before and after the macro joins up without
        // further work.
        if (spf_macro_transform(value, keep, reverse, delim_len > 0 ? delims : ".",
                                delim_len > 0 ? delim_len : 1, out, out_size, &used) != 0) {
            return -1;
        }
        p = q + 1;
    }
    // A name longer than DNS allows drops labels from the left.
    while (used > SPF_DOMAIN_SIZE - 3) {
        char* dot = strchr(out, '.');
        if (dot == nullptr) {
            return -1;
        }
        memmove(out, dot + 1, strlen(dot + 1) + 1);
        used = strlen(out);
    }
    return 0;
}

// Zeroing first leaves family at 0 for any other address family, and such an entry then matches no
// client.
static void spf_sockaddr_addr(const sockaddr_storage* sa, tw_addr* out) {
    memset(out, 0, sizeof *out);
    if (sa->ss_family == AF_INET) {
        out->family = 4;
        memcpy(out->bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else if (sa->ss_family == AF_INET6) {
        const in6_addr* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            out->family = 4;
            memcpy(out->bytes, &a6->s6_addr[12], 4);
        } else {
            out->family = 6;
            memcpy(out->bytes, a6, 16);
        }
    }
}

// Whether host has an address in the client's network (cidr4/cidr6 bits). 1 match, 0 none,
// -1 temporary error, -2 permanent error (too many void lookups).
static int32_t spf_host_matches(spf_ctx* x, const char* host, int32_t cidr4, int32_t cidr6) {
    if (spf_out_of_time(x)) {
        return -1;
    }
    sockaddr_storage addrs[TWMAIL_DNS_MAX_ADDRS];
    int32_t count = 0;
    twmail_dns_status st =
        twmail_dns_lookup_addrs(x->servers, host, addrs, TWMAIL_DNS_MAX_ADDRS, &count);
    // Tested before the count of empty answers, because a server that failed has not said that the
    // name is empty.
    if (st == TWMAIL_DNS_TEMP) {
        return -1;
    }
    if (!spf_count_void(x, st)) {
        return -2;
    }
    for (int32_t i = 0; i < count; i++) {
        tw_addr a;
        spf_sockaddr_addr(&addrs[i], &a);
        if (a.family == x->ip.family && tw_addr_in_net(&x->ip, &a, a.family == 4 ? cidr4 : cidr6)) {
            return 1;
        }
    }
    return 0;
}

// Reads "/n" and "//n" behind a target domain. 0, or -1 when malformed.
static int32_t spf_read_cidr(const char* p, const char* end, int32_t* cidr4, int32_t* cidr6) {
    *cidr4 = 32;
    *cidr6 = 128;
    const char* slash = p;
    // Up to two lengths: "/24//64" sets 24 for IPv4 in the first round and 64 for IPv6 in the
    // second. A length left out keeps its full width, that is, an exact address.
    for (int32_t pass = 0; pass < 2 && slash < end; pass++) {
        if (*slash != '/') {
            return -1;
        }
        bool v6 = slash + 1 < end && slash[1] == '/';
        const char* d = slash + (v6 ? 2 : 1);
        int32_t v = 0;
        const char* q = d;
        // Ends once v is above 128, so a long number cannot overflow and fails the range test
        // below.
        while (q < end && spf_is_digit(*q) && v <= 128) {
            v = v * 10 + (*q - '0');
            q++;
        }
        // Refuses a slash without digits as well as a length too large for its family.
        if (q == d || (v6 ? v > 128 : v > 32)) {
            return -1;
        }
        *(v6 ? cidr6 : cidr4) = v;
        slash = q;
    }
    // Anything left after two lengths is malformed.
    return slash == end ? 0 : -1;
}

// Declared ahead because spf_mechanism calls it for include, while it calls spf_mechanism for its
// terms.
static twmail_spf_result spf_check_host(spf_ctx* x, const char* domain, int32_t depth);

static bool spf_name_is(const char* name, size_t len, const char* word) {
    // The length test keeps "a" from matching "all"; name points into the record and has no
    // terminator of its own.
    return len == strlen(word) && tw_ascii_ncasecmp(name, word, len) == 0;
}

// Whether name has an IPv4 address (the exists mechanism), as spf_host_matches answers.
static int32_t spf_exists(spf_ctx* x, const char* name) {
    if (spf_out_of_time(x)) {
        return -1;
    }
    sockaddr_storage addrs[TWMAIL_DNS_MAX_ADDRS];
    int32_t count = 0;
    twmail_dns_status st =
        twmail_dns_lookup_addrs(x->servers, name, addrs, TWMAIL_DNS_MAX_ADDRS, &count);
    if (st == TWMAIL_DNS_TEMP) {
        return -1;
    }
    if (!spf_count_void(x, st)) {
        return -2;
    }
    for (int32_t i = 0; i < count; i++) {
        // IPv4 answers count even for an IPv6 client, because the question is whether the name
        // exists and not where it points.
        if (addrs[i].ss_family == AF_INET) {
            return 1;
        }
    }
    return 0;
}

// The outcome of one mechanism: 1 matched, 0 not, or a final result (as -1 - result).
static int32_t spf_mechanism(spf_ctx* x, const char* name, size_t name_len, const char* arg,
                             const char* arg_end, const char* domain, int32_t depth) {
    // Errors are moved below zero to stay clear of 0 and 1: PERMERROR, 6, becomes -7 and
    // TEMPERROR, 5, becomes -6. spf_check_host turns them back with -1 - m.
    const int32_t permerror = -1 - static_cast<int32_t>(twmail_spf_result::PERMERROR);
    const int32_t temperror = -1 - static_cast<int32_t>(twmail_spf_result::TEMPERROR);
    if (spf_name_is(name, name_len, "all")) {
        // "all" takes no argument, so "all:x" is an error and not a match.
        return arg == arg_end ? 1 : permerror;
    }
    // These need no lookup and return before spf_count_lookup, so a record may list more than ten
    // networks.
    if (spf_name_is(name, name_len, "ip4") || spf_name_is(name, name_len, "ip6")) {
        if (arg == arg_end || *arg != ':') {
            return permerror;
        }
        char text[TW_ADDR_TEXT_SIZE];
        const char* slash =
            static_cast<const char*>(memchr(arg + 1, '/', static_cast<size_t>(arg_end - arg - 1)));
        const char* a_end = slash != nullptr ? slash : arg_end;
        tw_addr net;
        // The family must fit the mechanism's name, so an IPv6 address behind "ip4:" is an error.
        // An address too long for text fails in the same way.
        if (tw_str_copy_n(text, sizeof text, arg + 1, static_cast<size_t>(a_end - arg - 1)) != 0 ||
            tw_addr_parse(text, &net) != 0 ||
            net.family != (spf_name_is(name, name_len, "ip4") ? 4 : 6)) {
            return permerror;
        }
        int32_t max_bits = net.family == 4 ? 32 : 128;
        int32_t bits = max_bits;
        if (slash != nullptr) {
            bits = 0;
            const char* q = slash + 1;
            if (q == arg_end) {
                return permerror;
            }
            for (; q < arg_end; q++) {
                // Tested after each digit, so bits cannot overflow: "999" for IPv4 already fails
                // at 99.
                if (!spf_is_digit(*q) || (bits = bits * 10 + (*q - '0')) > max_bits) {
                    return permerror;
                }
            }
        }
        return x->ip.family == net.family && tw_addr_in_net(&x->ip, &net, bits) ? 1 : 0;
    }
    // An unknown mechanism makes the record invalid, unlike an unknown modifier, which
    // spf_check_host passes over.
    if (!(spf_name_is(name, name_len, "include") || spf_name_is(name, name_len, "a") ||
          spf_name_is(name, name_len, "mx") || spf_name_is(name, name_len, "ptr") ||
          spf_name_is(name, name_len, "exists"))) {
        return permerror;
    }
    // Counted before the arguments are looked at, and ptr counts too although no lookup follows
    // for it.
    if (!spf_count_lookup(x)) {
        return permerror;
    }
    // The target domain runs to the first '/' (the CIDR lengths of a and mx).
    const char* target_at = arg;
    const char* target_end = arg;
    if (arg < arg_end && *arg == ':') {
        target_at = arg + 1;
        target_end = target_at;
        while (target_end < arg_end && *target_end != '/') {
            target_end++;
        }
        if (target_end == target_at) {
            return permerror;
        }
    } else if (arg < arg_end && *arg != '/') {
        return permerror;
    }
    char target[SPF_DOMAIN_SIZE];
    // A bare "a", "mx" or "ptr", or one with lengths alone such as "a/24", refers to the domain of
    // the record. include and exists make no sense without a target.
    if (target_at == target_end) {
        if (spf_name_is(name, name_len, "include") || spf_name_is(name, name_len, "exists")) {
            return permerror;
        }
        (void)tw_str_copy(target, sizeof target, domain);
    } else if (spf_expand(x, target_at, target_end, domain, target, sizeof target) != 0) {
        return permerror;
    }
    int32_t cidr4 = 32;
    int32_t cidr6 = 128;
    // include, exists and ptr take no prefix length, so anything behind their target is an error.
    if (spf_read_cidr(target_end, arg_end, &cidr4, &cidr6) != 0 ||
        ((spf_name_is(name, name_len, "include") || spf_name_is(name, name_len, "exists") ||
          spf_name_is(name, name_len, "ptr")) &&
         target_end != arg_end)) {
        return permerror;
    }
    // Returned only now, so a malformed ptr is still a permanent error and a well-formed one does
    // not match.
    if (spf_name_is(name, name_len, "ptr")) {
        return 0;
    }
    if (spf_name_is(name, name_len, "include")) {
        // Asks whether the other domain would pass this client and takes over nothing else. If its
        // record ends in "-all" and that term matches, the inner FAIL becomes "not matched" here
        // and the outer record goes on with its next term.
        twmail_spf_result r = spf_check_host(x, target, depth + 1);
        switch (r) {
            case twmail_spf_result::PASS:
                return 1;
            case twmail_spf_result::FAIL:
            case twmail_spf_result::SOFTFAIL:
            case twmail_spf_result::NEUTRAL:
                return 0;
            case twmail_spf_result::TEMPERROR:
                return temperror;
            // Covers NONE as well: including a domain without an SPF record is a permanent error.
            default:
                return permerror;
        }
    }
    int32_t m = 0;
    if (spf_name_is(name, name_len, "exists")) {
        // Any A record of the name counts.
        m = spf_exists(x, target);
    } else if (spf_name_is(name, name_len, "a")) {
        m = spf_host_matches(x, target, cidr4, cidr6);
    } else {
        // The lookup of the exchangers happens here and not in spf_host_matches, so the time has
        // to be checked here too.
        if (spf_out_of_time(x)) {
            return temperror;
        }
        twmail_dns_mx mx[TWMAIL_DNS_MAX_MX];
        int32_t count = 0;
        twmail_dns_status st =
            twmail_dns_lookup_mx(x->servers, target, mx, TWMAIL_DNS_MAX_MX, &count);
        if (st == TWMAIL_DNS_TEMP) {
            return temperror;
        }
        if (!spf_count_void(x, st)) {
            return permerror;
        }
        // Ends at the first match and also at the first error, since both make m nonzero.
        // Exchangers past the tenth are left out without an error.
        for (int32_t i = 0; i < count && i < TWMAIL_SPF_MAX_MX && m == 0; i++) {
            // An exchanger with an empty name has no address to look up.
            if (mx[i].host[0] != '\0') {
                m = spf_host_matches(x, mx[i].host, cidr4, cidr6);
            }
        }
    }
    // Translates the small codes of the helpers into the encoded results; 0 and 1 pass through
    // unchanged.
    if (m == -1) {
        return temperror;
    }
    return m == -2 ? permerror : m;
}

// Finds the "v=spf1" record of domain into rec. OK (*several set when more than one is
// published), NODATA (none), or the lookup's failure.
static twmail_dns_status spf_fetch(spf_ctx* x, const char* domain, char* rec, size_t rec_size,
                                   bool* several) {
    *several = false;
    if (spf_out_of_time(x)) {
        return TWMAIL_DNS_TEMP;
    }
    twmail_dns_txt* txt =
        static_cast<twmail_dns_txt*>(malloc(sizeof(twmail_dns_txt) * TWMAIL_DNS_MAX_TXT));
    // Lack of memory counts as a temporary failure, so the domain is not taken for one without a
    // record.
    if (txt == nullptr) {
        return TWMAIL_DNS_TEMP;
    }
    int32_t count = 0;
    twmail_dns_status st =
        twmail_dns_lookup_txt(x->servers, domain, txt, TWMAIL_DNS_MAX_TXT, &count);
    int32_t found = 0;
    for (int32_t i = 0; st == TWMAIL_DNS_OK && i < count; i++) {
        const char* t = txt[i].text;
        // The byte after the version must be a blank or the end, so "v=spf10" is not accepted.
        // Other TXT records at the name are passed over.
        if (tw_ascii_ncasecmp(t, "v=spf1", 6) == 0 && (t[6] == '\0' || t[6] == ' ')) {
            if (found++ == 0) {
                (void)tw_str_copy(rec, rec_size, t);
            }
        }
    }
    free(txt);
    // A failed lookup leaves rec unwritten, so the caller may read it only after OK.
    if (st != TWMAIL_DNS_OK) {
        return st;
    }
    *several = found > 1;
    return found > 0 ? TWMAIL_DNS_OK : TWMAIL_DNS_NODATA;
}

static twmail_spf_result spf_qualifier(char q) {
    switch (q) {
        case '-':
            return twmail_spf_result::FAIL;
        case '~':
            return twmail_spf_result::SOFTFAIL;
        case '?':
            return twmail_spf_result::NEUTRAL;
        // '+' and a term without a qualifier both mean pass; spf_check_host puts in '+' when none
        // is written.
        default:
            return twmail_spf_result::PASS;
    }
}

static twmail_spf_result spf_check_host(spf_ctx* x, const char* domain, int32_t depth) {
    // Stops records that include or redirect to each other in a circle, along with the lookup
    // count. Depth 0 is the sender's own record.
    if (depth > SPF_MAX_DEPTH) {
        return twmail_spf_result::PERMERROR;
    }
    char* rec = static_cast<char*>(malloc(TWMAIL_DNS_TXT_SIZE));
    if (rec == nullptr) {
        return twmail_spf_result::TEMPERROR;
    }
    bool several = false;
    twmail_dns_status st = spf_fetch(x, domain, rec, TWMAIL_DNS_TXT_SIZE, &several);
    twmail_spf_result result = twmail_spf_result::NEUTRAL;
    const char* redirect = nullptr;
    const char* redirect_end = nullptr;
    // Behind "v=spf1". The buffer is still unset if the fetch failed, so nothing reads through p
    // until the status has been checked.
    const char* p = rec + 6;
    if (st == TWMAIL_DNS_TEMP) {
        result = twmail_spf_result::TEMPERROR;
        goto done;
    }
    // A name that does not exist and a name without a record both mean that the domain says
    // nothing about SPF.
    if (st != TWMAIL_DNS_OK) {
        result = twmail_spf_result::NONE;
        goto done;
    }
    if (several) {
        result = twmail_spf_result::PERMERROR;
        goto done;
    }
    while (*p != '\0') {
        while (*p == ' ') {
            p++;
        }
        if (*p == '\0') {
            break;
        }
        const char* term = p;
        while (*p != '\0' && *p != ' ') {
            p++;
        }
        const char* term_end = p;
        char q = '+';
        if (*term == '+' || *term == '-' || *term == '~' || *term == '?') {
            q = *term++;
        }
        const char* name = term;
        while (term < term_end && (spf_is_alpha(*term) || spf_is_digit(*term) || *term == '-' ||
                                   *term == '_' || *term == '.')) {
            term++;
        }
        size_t name_len = static_cast<size_t>(term - name);
        // A term must start with a name, so a lone qualifier or ":x" is an error.
        if (name_len == 0) {
            result = twmail_spf_result::PERMERROR;
            goto done;
        }
        if (term < term_end && *term == '=') {
            // A modifier: redirect is applied after the mechanisms; others are ignored.
            if (name_len == 8 && tw_ascii_ncasecmp(name, "redirect", 8) == 0) {
                // A second redirect would leave it open which one applies, so the record is
                // invalid.
                if (redirect != nullptr) {
                    result = twmail_spf_result::PERMERROR;
                    goto done;
                }
                // Points into rec, so rec must not be freed before the expansion after the loop.
                redirect = term + 1;
                redirect_end = term_end;
            }
            continue;
        }
        int32_t m = spf_mechanism(x, name, name_len, term, term_end, domain, depth);
        // An error ends the evaluation at once, even if a later term would have matched, because
        // the order of terms decides.
        if (m < 0) {
            result = static_cast<twmail_spf_result>(-1 - m);
            goto done;
        }
        if (m == 1) {
            result = spf_qualifier(q);
            goto done;
        }
    }
    // Reached only when no mechanism matched, so a record containing "all" never follows its
    // redirect.
    if (redirect != nullptr) {
        char target[SPF_DOMAIN_SIZE];
        // Counted first, like any term that looks something up. An empty target is refused before
        // the expansion.
        if (!spf_count_lookup(x) || redirect == redirect_end ||
            spf_expand(x, redirect, redirect_end, domain, target, sizeof target) != 0) {
            result = twmail_spf_result::PERMERROR;
            goto done;
        }
        // The result is taken over as it is, unlike with include: a FAIL from the target is the
        // FAIL of this record.
        result = spf_check_host(x, target, depth + 1);
        if (result == twmail_spf_result::NONE) {
            result = twmail_spf_result::PERMERROR;
        }
    }
// Leaving through one place frees the buffer on all paths once it is allocated. In a nested
// evaluation each level holds its own until the inner one returns.
done:
    free(rec);
    return result;
}

twmail_spf_result twmail_spf_check(const char* servers, const char* ip, const char* domain,
                                   const char* sender, const char* helo, const uint8_t* cancel) {
    spf_ctx x;
    memset(&x, 0, sizeof x);
    if (ip == nullptr || domain == nullptr || domain[0] == '\0' || sender == nullptr ||
        tw_addr_parse(ip, &x.ip) != 0) {
        return twmail_spf_result::NONE;
    }
    x.servers = servers;
    x.ip_text = ip;
    x.sender = sender;
    // Never null afterwards, as spf_macro_value copies it for 'h' without a test.
    x.helo = helo != nullptr ? helo : "";
    // Fixed once per call and covers SPF alone.
    x.deadline = tw_time_now() + TWMAIL_AUTHRES_BUDGET_SECS;
    x.cancel = cancel;
    return spf_check_host(&x, domain, 0);
}

// The words go into the field as they are, so other programs may parse them. A number outside the
// enum reads as "none".
const char* twmail_spf_result_text(twmail_spf_result r) {
    switch (r) {
        case twmail_spf_result::NONE:
            return "none";
        case twmail_spf_result::NEUTRAL:
            return "neutral";
        case twmail_spf_result::PASS:
            return "pass";
        case twmail_spf_result::FAIL:
            return "fail";
        case twmail_spf_result::SOFTFAIL:
            return "softfail";
        case twmail_spf_result::TEMPERROR:
            return "temperror";
        case twmail_spf_result::PERMERROR:
            return "permerror";
    }
    return "none";
}
