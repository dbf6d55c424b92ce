// Name lookups on Windows (the interface of twmail_dns.h; twmail_dns.cpp is the Linux one, on
// libresolv): DnsQuery_UTF8 with the given name servers, bypassing the resolver cache so a
// changed record is seen at once, as on Linux. A ":port" after a server is not taken: the
// Windows resolver always asks port 53.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windns.h>

#include <cstdlib>
#include <cstring>

#include "twmail_dns.h"

#include "libtwutil/tw_platform.h"

// The servers of a list as DnsQuery takes them; count 0 for the system's own.
struct dns_win_servers {
    // IP4_ARRAY itself declares a single address slot; more sits directly behind it so that the
    // second and later addresses have room. Keep the two fields adjacent and in this order.
    IP4_ARRAY list;
    IP4_ADDRESS more[TWMAIL_DNS_MAX_SERVERS];
};

// Splits the list at commas and spaces and keeps, in order, the entries that parse as IPv4; others
// are skipped without an error. "a.b.c.d:5353, x" therefore gives a count of 1.
static void dns_win_servers_read(const char* servers, dns_win_servers* out) {
    memset(out, 0, sizeof *out);
    const char* p = servers != nullptr ? servers : "";
    while (*p != '\0' && out->list.AddrCount < static_cast<DWORD>(TWMAIL_DNS_MAX_SERVERS)) {
        while (*p == ' ' || *p == ',') {
            p++;
        }
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ' ') {
            p++;
        }
        char text[64];
        tw_addr a;
        // Separators at the end of the list leave an empty piece, which must not be parsed as an
        // entry.
        if (p > start &&
            tw_str_copy_n(text, sizeof text, start, static_cast<size_t>(p - start)) == 0) {
            // The port is cut off rather than the entry refused, so one server list can be shared
            // with a platform that uses the port.
            char* colon = strchr(text, ':');
            if (colon != nullptr) {
                *colon = '\0';
            }
            if (tw_addr_parse(text, &a) == 0 && a.family == 4) {
                // IP4_ADDRESS is kept in network byte order, so the bytes are copied as they
                // stand, without a swap.
                IP4_ADDRESS v;
                memcpy(&v, a.bytes, 4);
                out->list.AddrArray[out->list.AddrCount++] = v;
            }
        }
    }
}

// Runs one query and maps the system's code to a status. out is null until the query sets it, so
// callers can hand it to DnsRecordListFree whatever the status; on OK they own the list.
static twmail_dns_status dns_win_query(const char* servers, const char* name, WORD type,
                                       PDNS_RECORD* out) {
    *out = nullptr;
    dns_win_servers s;
    dns_win_servers_read(servers, &s);
    // A list that was given but holds no usable server fails here; passing it on with count 0
    // would quietly ask the system's servers instead.
    if (servers != nullptr && servers[0] != '\0' && s.list.AddrCount == 0) {
        return TWMAIL_DNS_TEMP;
    }
    DNS_STATUS st = DnsQuery_UTF8(name, type, DNS_QUERY_BYPASS_CACHE,
                                  s.list.AddrCount > 0 ? &s.list : nullptr, out, nullptr);
    switch (st) {
        case 0:
            return TWMAIL_DNS_OK;
        case DNS_ERROR_RCODE_NAME_ERROR:
            return TWMAIL_DNS_NXDOMAIN;
        case DNS_INFO_NO_RECORDS:
            return TWMAIL_DNS_NODATA;
        // Time-outs, server failures and unlisted codes all count as temporary, so a caller
        // doesn't take them for a final answer about the name.
        default:
            return TWMAIL_DNS_TEMP;
    }
}

twmail_dns_status twmail_dns_lookup_mx(const char* servers, const char* domain, twmail_dns_mx* out,
                                       int32_t max, int32_t* count) {
    if (domain == nullptr || out == nullptr || count == nullptr || max <= 0) {
        return TWMAIL_DNS_TEMP;
    }
    *count = 0;
    PDNS_RECORD rec = nullptr;
    twmail_dns_status status = dns_win_query(servers, domain, DNS_TYPE_MX, &rec);
    for (PDNS_RECORD r = rec; status == TWMAIL_DNS_OK && r != nullptr && *count < max;
         r = r->pNext) {
        // An answer can also carry other records, such as the exchangers' addresses in the
        // additional section; just the MX records of the answer section count.
        if (r->wType != DNS_TYPE_MX || r->Flags.S.Section != DnsSectionAnswer) {
            continue;
        }
        twmail_dns_mx* mx = &out[*count];
        mx->preference = r->Data.MX.wPreference;
        // The record's name field is typed for the generic API, but DnsQuery_UTF8 fills it with
        // UTF-8 bytes, hence the cast.
        const char* host = reinterpret_cast<const char*>(r->Data.MX.pNameExchange);
        (void)tw_str_copy(mx->host, sizeof mx->host,
                          host != nullptr && strcmp(host, ".") != 0 ? host : "");
        (*count)++;
    }
    DnsRecordListFree(rec, DnsFreeRecordList);
    // A successful query may still bring no MX record, for example when the answer holds only an
    // alias.
    if (status == TWMAIL_DNS_OK && *count == 0) {
        return TWMAIL_DNS_NODATA;
    }
    // Lowest preference first, equal ones in random order.
    for (int32_t i = 1; i < *count; i++) {
        twmail_dns_mx cur = out[i];
        int32_t j = i - 1;
        // Insertion sort: preferences 20, 10, 10 become 10, 20, 10 and then 10, 10, 20.
        while (j >= 0 && out[j].preference > cur.preference) {
            out[j + 1] = out[j];
            j--;
        }
        out[j + 1] = cur;
    }
    // Shuffles from the back: each record swaps with a random one between the start of its run and
    // itself. With 10, 10, 20 the last stays put and the second picks k from 0 and 1. Swaps stay
    // within equal preferences, so the sort order holds.
    for (int32_t i = *count - 1; i > 0; i--) {
        int32_t start = i;
        while (start > 0 && out[start - 1].preference == out[i].preference) {
            start--;
        }
        if (start < i) {
            int32_t k = start + static_cast<int32_t>(tw_random_u32() %
                                                     static_cast<uint32_t>(i - start + 1));
            twmail_dns_mx tmp = out[i];
            out[i] = out[k];
            out[k] = tmp;
        }
    }
    return status;
}

twmail_dns_status twmail_dns_lookup_addrs(const char* servers, const char* host,
                                          sockaddr_storage* out, int32_t max, int32_t* count) {
    if (host == nullptr || out == nullptr || count == nullptr || max <= 0) {
        return TWMAIL_DNS_TEMP;
    }
    *count = 0;
    // Counts only when no address is found. A temporary failure outranks NXDOMAIN, which outranks
    // NODATA, whichever query reports it: TEMP for AAAA and NXDOMAIN for A give TEMP.
    twmail_dns_status worst = TWMAIL_DNS_NODATA;
    static const WORD s_types[] = {DNS_TYPE_AAAA, DNS_TYPE_A};
    for (WORD type : s_types) {
        PDNS_RECORD rec = nullptr;
        twmail_dns_status s = dns_win_query(servers, host, type, &rec);
        // count runs on across both types, so IPv4 addresses follow the IPv6 ones and get only the
        // places those left under max.
        for (PDNS_RECORD r = rec; s == TWMAIL_DNS_OK && r != nullptr && *count < max;
             r = r->pNext) {
            if (r->wType != type || r->Flags.S.Section != DnsSectionAnswer) {
                continue;
            }
            sockaddr_storage* sa = &out[*count];
            memset(sa, 0, sizeof *sa);
            if (type == DNS_TYPE_AAAA) {
                sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(sa);
                s6->sin6_family = AF_INET6;
                memcpy(&s6->sin6_addr, &r->Data.AAAA.Ip6Address, 16);
            } else {
                sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(sa);
                s4->sin_family = AF_INET;
                memcpy(&s4->sin_addr, &r->Data.A.IpAddress, 4);
            }
            (*count)++;
        }
        DnsRecordListFree(rec, DnsFreeRecordList);
        if (s == TWMAIL_DNS_TEMP || (s == TWMAIL_DNS_NXDOMAIN && worst == TWMAIL_DNS_NODATA)) {
            worst = s;
        }
    }
    // One address from either query is enough; a failure of the other is then not reported.
    return *count > 0 ? TWMAIL_DNS_OK : worst;
}

twmail_dns_status twmail_dns_lookup_txt(const char* servers, const char* name, twmail_dns_txt* out,
                                        int32_t max, int32_t* count) {
    if (name == nullptr || out == nullptr || count == nullptr || max <= 0) {
        return TWMAIL_DNS_TEMP;
    }
    *count = 0;
    PDNS_RECORD rec = nullptr;
    twmail_dns_status status = dns_win_query(servers, name, DNS_TYPE_TEXT, &rec);
    for (PDNS_RECORD r = rec; status == TWMAIL_DNS_OK && r != nullptr && *count < max;
         r = r->pNext) {
        if (r->wType != DNS_TYPE_TEXT || r->Flags.S.Section != DnsSectionAnswer) {
            continue;
        }
        twmail_dns_txt* t = &out[*count];
        t->len = 0;
        t->is_cut = 0;
        t->text[0] = '\0';
        for (DWORD i = 0; i < r->Data.TXT.dwStringCount; i++) {
            const char* part = reinterpret_cast<const char*>(r->Data.TXT.pStringArray[i]);
            size_t n = part != nullptr ? strlen(part) : 0;
            // One byte is held back for the closing NUL. With 4000 bytes already in the 4096-byte
            // text, room is 95: a string of 200 is cut to 95 and is_cut is set. Later strings find
            // room 0, and the flag stays set.
            size_t room = sizeof t->text - 1 - t->len;
            size_t take = n < room ? n : room;
            memcpy(t->text + t->len, part, take);
            t->len += take;
            t->is_cut |= take < n ? 1 : 0;
        }
        t->text[t->len] = '\0';
        (*count)++;
    }
    DnsRecordListFree(rec, DnsFreeRecordList);
    return status == TWMAIL_DNS_OK && *count == 0 ? TWMAIL_DNS_NODATA : status;
}

#endif
