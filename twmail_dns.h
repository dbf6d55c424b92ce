// Name lookups of the outbound client and of the checks on arrival: MX and TXT records of a
// domain and the IPv6 and IPv4 addresses of a host, through libresolv with a resolver state of its
// own for every call (no process-wide resolver state is read or changed, so any thread may call at
// any time). Every lookup is bounded by the resolver's time-out and attempts.
#ifndef TWMAIL_DNS_H
#define TWMAIL_DNS_H

#include "libtwutil/tw_sys.h"

#include <cstddef>
#include <cstdint>

// Mail exchangers kept from one MX answer (lowest preferences first).
constexpr int32_t TWMAIL_DNS_MAX_MX = 16;
// Addresses kept for one host (IPv6 first, then IPv4).
constexpr int32_t TWMAIL_DNS_MAX_ADDRS = 8;
// Name servers a server list may name; further ones are ignored.
constexpr int32_t TWMAIL_DNS_MAX_SERVERS = 3;
// Seconds one query waits for an answer, and how often it is sent.
constexpr int32_t TWMAIL_DNS_TIMEOUT_SECS = 5;
constexpr int32_t TWMAIL_DNS_ATTEMPTS = 2;
constexpr size_t TWMAIL_DNS_NAME_SIZE = 256;
// TXT records kept from one answer, and the text of one (its strings joined) kept at most.
constexpr int32_t TWMAIL_DNS_MAX_TXT = 8;
constexpr size_t TWMAIL_DNS_TXT_SIZE = 4096;

enum twmail_dns_status : int32_t {
    TWMAIL_DNS_OK = 0,       // records found
    TWMAIL_DNS_NODATA = 1,   // the name exists but has no record of this type
    TWMAIL_DNS_NXDOMAIN = 2, // the name does not exist
    TWMAIL_DNS_TEMP = 3,     // no answer now (time-out, server failure): try again later
};

struct twmail_dns_mx {
    uint16_t preference;
    char host[TWMAIL_DNS_NAME_SIZE]; // "" for a null MX (the exchange ".")
};

// Looks up the MX records of domain. servers: null or empty for the system's name servers,
// else a comma-separated list of IPv4 addresses with an optional ":port". On OK, out holds
// *count records sorted by preference, equal preferences in random order.
twmail_dns_status twmail_dns_lookup_mx(const char* servers, const char* domain, twmail_dns_mx* out,
                                       int32_t max, int32_t* count);
// One TXT record: its character strings joined without separator, as SPF, DKIM and DMARC
// read them.
struct twmail_dns_txt {
    char text[TWMAIL_DNS_TXT_SIZE]; // NUL-terminated; a NUL inside the record cuts it there
    size_t len;
    uint8_t is_cut; // the record was longer than text holds
};

// Looks up the TXT records of name into out (servers as for MX). On OK, out holds *count
// records in the order of the answer.
twmail_dns_status twmail_dns_lookup_txt(const char* servers, const char* name, twmail_dns_txt* out,
                                        int32_t max, int32_t* count);
// Looks up the AAAA and A records of host into out (port 0), IPv6 first. OK when at least
// one address was found; otherwise the status of the more telling of the two answers.
twmail_dns_status twmail_dns_lookup_addrs(const char* servers, const char* host,
                                          sockaddr_storage* out, int32_t max, int32_t* count);
// The text of a status for log lines and bounces.
const char* twmail_dns_status_text(twmail_dns_status status);

#endif
