// Name lookups (see twmail_dns.h): res_ninit / res_nquery on a state of each call's own,
// answers parsed with the ns_* helpers of libresolv.
#include "twmail_dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "libtwutil/tw_platform.h"

// One DNS answer; larger answers are cut by the resolver (and retried over TCP by it).
constexpr int32_t DNS_ANSWER_SIZE = 8192;

// Reads "a.b.c.d" or "a.b.c.d:port" into sa. 0, or -1 when it is no such address.
static int32_t dns_parse_server(const char* p, size_t len, sockaddr_in* sa) {
    char text[64];
    if (tw_str_copy_n(text, sizeof text, p, len) != 0) {
        return -1;
    }
    uint16_t port = NAMESERVER_PORT;
    char* colon = strchr(text, ':');
    if (colon != nullptr) {
        *colon = '\0';
        char* end = nullptr;
        unsigned long v = strtoul(colon + 1, &end, 10);
        if (end == colon + 1 || *end != '\0' || v == 0 || v > 65535) {
            return -1;
        }
        port = static_cast<uint16_t>(v);
    }
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    return inet_pton(AF_INET, text, &sa->sin_addr) == 1 ? 0 : -1;
}

// Sets up st for one lookup: the system configuration, then the given servers instead of
// its name servers. 0, or -1 when the resolver cannot be set up or no server is usable.
static int32_t dns_open(res_state st, const char* servers) {
    memset(st, 0, sizeof *st);
    if (res_ninit(st) != 0) {
        return -1;
    }
    st->retrans = TWMAIL_DNS_TIMEOUT_SECS;
    st->retry = TWMAIL_DNS_ATTEMPTS;
    if (servers == nullptr || servers[0] == '\0') {
        return 0;
    }
    int32_t n = 0;
    const char* p = servers;
    while (*p != '\0' && n < TWMAIL_DNS_MAX_SERVERS) {
        while (*p == ' ' || *p == ',') {
            p++;
        }
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ' ') {
            p++;
        }
        sockaddr_in sa;
        if (p > start && dns_parse_server(start, static_cast<size_t>(p - start), &sa) == 0) {
            st->nsaddr_list[n++] = sa;
        }
    }
    if (n == 0) {
        res_nclose(st);
        return -1;
    }
    // IPv6 name servers of the system configuration sit in a side table that would win
    // over the list given here; they are dropped (res_nclose frees what is left there).
    for (int i = 0; i < MAXNS; i++) {
        free(st->_u._ext.nsaddrs[i]);
        st->_u._ext.nsaddrs[i] = nullptr;
    }
    st->_u._ext.nscount6 = 0;
    st->nscount = n;
    return 0;
}

static twmail_dns_status dns_error_status(res_state st) {
    switch (st->res_h_errno) {
        case HOST_NOT_FOUND:
            return TWMAIL_DNS_NXDOMAIN;
        case NO_DATA:
            return TWMAIL_DNS_NODATA;
        default:
            return TWMAIL_DNS_TEMP;
    }
}

// Queries name for type into answer. OK with *len set, or the failure's status.
static twmail_dns_status dns_query(res_state st, const char* name, int type, unsigned char* answer,
                                   int32_t* len) {
    int n = res_nquery(st, name, ns_c_in, type, answer, DNS_ANSWER_SIZE);
    if (n < 0) {
        return dns_error_status(st);
    }
    *len = n > DNS_ANSWER_SIZE ? DNS_ANSWER_SIZE : n;
    return TWMAIL_DNS_OK;
}

static uint32_t dns_random(void) {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        v = static_cast<uint32_t>(tw_monotonic_ms());
    }
    return v;
}

// Sorts by preference (insertion sort: a few records), then shuffles each run of equal
// preferences, so senders spread over exchangers of the same rank.
static void dns_order_mx(twmail_dns_mx* mx, int32_t n) {
    for (int32_t i = 1; i < n; i++) {
        twmail_dns_mx cur = mx[i];
        int32_t j = i - 1;
        while (j >= 0 && mx[j].preference > cur.preference) {
            mx[j + 1] = mx[j];
            j--;
        }
        mx[j + 1] = cur;
    }
    for (int32_t start = 0; start < n;) {
        int32_t end = start + 1;
        while (end < n && mx[end].preference == mx[start].preference) {
            end++;
        }
        for (int32_t i = end - 1; i > start; i--) {
            int32_t k =
                start + static_cast<int32_t>(dns_random() % static_cast<uint32_t>(i - start + 1));
            twmail_dns_mx tmp = mx[i];
            mx[i] = mx[k];
            mx[k] = tmp;
        }
        start = end;
    }
}

// Appends the addresses of type (ns_t_aaaa or ns_t_a) in the answer to out.
static void dns_collect_addrs(const unsigned char* answer, int32_t len, int type,
                              sockaddr_storage* out, int32_t max, int32_t* count) {
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) != 0) {
        return;
    }
    int an = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < an && *count < max; i++) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != type) {
            continue;
        }
        sockaddr_storage* sa = &out[*count];
        memset(sa, 0, sizeof *sa);
        if (type == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
            sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(sa);
            s6->sin6_family = AF_INET6;
            memcpy(&s6->sin6_addr, ns_rr_rdata(rr), 16);
            (*count)++;
        } else if (type == ns_t_a && ns_rr_rdlen(rr) == 4) {
            sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(sa);
            s4->sin_family = AF_INET;
            memcpy(&s4->sin_addr, ns_rr_rdata(rr), 4);
            (*count)++;
        }
    }
}

// One query through the configured servers: the answer (heap, caller frees, set even on
// failure or null) parsed into msg. The status of the lookup.
static twmail_dns_status dns_fetch(const char* servers, const char* name, int type,
                                   unsigned char** answer, ns_msg* msg) {
    *answer = nullptr;
    struct __res_state st;
    if (dns_open(&st, servers) != 0) {
        return TWMAIL_DNS_TEMP;
    }
    *answer = static_cast<unsigned char*>(malloc(DNS_ANSWER_SIZE));
    int32_t len = 0;
    twmail_dns_status status =
        *answer != nullptr ? dns_query(&st, name, type, *answer, &len) : TWMAIL_DNS_TEMP;
    res_nclose(&st);
    if (status == TWMAIL_DNS_OK && ns_initparse(*answer, len, msg) != 0) {
        status = TWMAIL_DNS_TEMP;
    }
    return status;
}

twmail_dns_status twmail_dns_lookup_mx(const char* servers, const char* domain, twmail_dns_mx* out,
                                       int32_t max, int32_t* count) {
    if (domain == nullptr || out == nullptr || count == nullptr || max <= 0) {
        return TWMAIL_DNS_TEMP;
    }
    *count = 0;
    unsigned char* answer = nullptr;
    ns_msg msg;
    twmail_dns_status status = dns_fetch(servers, domain, ns_t_mx, &answer, &msg);
    if (status == TWMAIL_DNS_OK) {
        int an = ns_msg_count(msg, ns_s_an);
        for (int i = 0; i < an && *count < max; i++) {
            ns_rr rr;
            if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_mx ||
                ns_rr_rdlen(rr) < 3) {
                continue;
            }
            twmail_dns_mx* mx = &out[*count];
            mx->preference = static_cast<uint16_t>(ns_get16(ns_rr_rdata(rr)));
            if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, mx->host,
                          static_cast<int>(sizeof mx->host)) < 0) {
                continue;
            }
            // The root name "." (expanded to "") is the null MX: no mail for this domain.
            if (strcmp(mx->host, ".") == 0) {
                mx->host[0] = '\0';
            }
            (*count)++;
        }
        if (*count == 0) {
            status = TWMAIL_DNS_NODATA;
        }
        dns_order_mx(out, *count);
    }
    free(answer);
    return status;
}

twmail_dns_status twmail_dns_lookup_addrs(const char* servers, const char* host,
                                          sockaddr_storage* out, int32_t max, int32_t* count) {
    if (host == nullptr || out == nullptr || count == nullptr || max <= 0) {
        return TWMAIL_DNS_TEMP;
    }
    *count = 0;
    struct __res_state st;
    if (dns_open(&st, servers) != 0) {
        return TWMAIL_DNS_TEMP;
    }
    unsigned char* answer = static_cast<unsigned char*>(malloc(DNS_ANSWER_SIZE));
    twmail_dns_status worst = TWMAIL_DNS_NODATA;
    static const int s_types[] = {ns_t_aaaa, ns_t_a};
    for (int type : s_types) {
        int32_t len = 0;
        twmail_dns_status s =
            answer != nullptr ? dns_query(&st, host, type, answer, &len) : TWMAIL_DNS_TEMP;
        if (s == TWMAIL_DNS_OK) {
            dns_collect_addrs(answer, len, type, out, max, count);
        } else if (s == TWMAIL_DNS_TEMP || (s == TWMAIL_DNS_NXDOMAIN && worst != TWMAIL_DNS_TEMP)) {
            worst = s;
        }
    }
    free(answer);
    res_nclose(&st);
    return *count > 0 ? TWMAIL_DNS_OK : worst;
}

// Joins the character strings of one TXT rdata into t.
static void dns_txt_join(const unsigned char* p, const unsigned char* end, twmail_dns_txt* t) {
    t->len = 0;
    t->is_cut = 0;
    t->text[0] = '\0';
    while (p < end) {
        size_t n = *p++;
        if (n > static_cast<size_t>(end - p)) {
            n = static_cast<size_t>(end - p);
        }
        size_t room = sizeof t->text - 1 - t->len;
        size_t take = n < room ? n : room;
        memcpy(t->text + t->len, p, take);
        t->len += take;
        t->is_cut |= take < n ? 1 : 0;
        p += n;
    }
    t->text[t->len] = '\0';
    t->len = strlen(t->text);
}

twmail_dns_status twmail_dns_lookup_txt(const char* servers, const char* name, twmail_dns_txt* out,
                                        int32_t max, int32_t* count) {
    if (name == nullptr || out == nullptr || count == nullptr || max <= 0) {
        return TWMAIL_DNS_TEMP;
    }
    *count = 0;
    unsigned char* answer = nullptr;
    ns_msg msg;
    twmail_dns_status status = dns_fetch(servers, name, ns_t_txt, &answer, &msg);
    if (status == TWMAIL_DNS_OK) {
        int an = ns_msg_count(msg, ns_s_an);
        for (int i = 0; i < an && *count < max; i++) {
            ns_rr rr;
            if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) {
                continue;
            }
            dns_txt_join(ns_rr_rdata(rr), ns_rr_rdata(rr) + ns_rr_rdlen(rr), &out[*count]);
            (*count)++;
        }
        if (*count == 0) {
            status = TWMAIL_DNS_NODATA;
        }
    }
    free(answer);
    return status;
}
