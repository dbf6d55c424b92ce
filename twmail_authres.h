// Checks on arrival: SPF for the envelope sender (the HELO name for a null sender), DKIM
// signatures, and DMARC for the From domain (alignment, the policy published at _dmarc,
// the organizational domain from the Public Suffix List), written as one
// Authentication-Results field, with the verdict the policy setting draws from them.
// Every lookup goes through the configured name servers and is bounded by the resolver's
// time-out; a check blocks and so runs off the service loops. The handle is made at start
// and read-only afterwards (the suffix list included), so any thread may check.
#ifndef TWMAIL_AUTHRES_H
#define TWMAIL_AUTHRES_H

#include <cstddef>
#include <cstdint>

// ---- Limits -------------------------------------------------------------------------------

// SPF terms that cause lookups (include, a, mx, ptr, exists, redirect) per check, and
// lookups that find nothing: beyond either the record is a permanent error, so one
// sender's record cannot make us send an unbounded number of queries.
constexpr int32_t TWMAIL_SPF_MAX_LOOKUPS = 10;
constexpr int32_t TWMAIL_SPF_MAX_VOID_LOOKUPS = 2;
// Exchangers of one mx term whose addresses are compared.
constexpr int32_t TWMAIL_SPF_MAX_MX = 10;
// The whole check of one message gives up lookups after this many seconds (they then
// count as temporary errors), so a client never waits on a slow name service for long.
constexpr int32_t TWMAIL_AUTHRES_BUDGET_SECS = 30;
// The Authentication-Results field, CR LF included.
constexpr size_t TWMAIL_AUTHRES_HEADER_SIZE = 2048;

// ---- Enums --------------------------------------------------------------------------------

// What the DMARC outcome does to a message (the "dmarc_policy" option).
enum class twmail_authres_policy : int32_t {
    OFF = 0,     // no checks, no field
    RECORD = 1,  // the field only
    ENFORCE = 2, // p=reject refused, p=quarantine to Junk
};

enum class twmail_authres_verdict : int32_t {
    DELIVER = 0,
    JUNK = 1,   // into the recipients' Junk folder
    REJECT = 2, // refused at the end of data
};

enum class twmail_spf_result : int32_t {
    NONE = 0,
    NEUTRAL = 1,
    PASS = 2,
    FAIL = 3,
    SOFTFAIL = 4,
    TEMPERROR = 5,
    PERMERROR = 6,
};

enum class twmail_dmarc_result : int32_t {
    NONE = 0,
    PASS = 1,
    FAIL = 2,
    TEMPERROR = 3,
    PERMERROR = 4,
};

// ---- Records ------------------------------------------------------------------------------

// What the check knows of the message's way in.
struct twmail_authres_input {
    const char* peer_ip;   // the client's address
    const char* helo;      // its EHLO/HELO name
    const char* mail_from; // the envelope sender; "" for the null sender
    // May be null. Read atomically before each lookup: once nonzero, the lookups still
    // ahead give temporary errors (the server is stopping).
    const uint8_t* cancel;
};

// The outcome of one check.
struct twmail_authres_result {
    twmail_spf_result spf;
    twmail_dmarc_result dmarc;
    char dmarc_policy[16]; // the policy applied on failure: "none", "quarantine", "reject"
    char from_domain[256]; // the From domain, "" when there is not exactly one
    twmail_authres_verdict verdict;
    char header[TWMAIL_AUTHRES_HEADER_SIZE]; // "Authentication-Results: ..." CR LF
};

struct twmail_authres;

// ---- Life ---------------------------------------------------------------------------------

// Makes a handle: name servers as for twmail_dns_lookup_txt (copied; null: the system's),
// authserv_id the server's name in every field (copied), the policy, and the suffix list
// at psl_path (null: the newest list libpsl knows of). 0 and *h set, -1 otherwise (no
// memory or a null argument; a list that cannot be read leaves each domain its own
// organizational domain's last two labels, with a warning).
int32_t twmail_authres_init(twmail_authres** h, const char* servers, const char* authserv_id,
                            twmail_authres_policy policy, const char* psl_path);
// Releases the handle and nulls *h; null is ignored.
void twmail_authres_free(twmail_authres** h);
// The policy; OFF for null.
twmail_authres_policy twmail_authres_get_policy(const twmail_authres* h);
// The authserv-id; "" for null.
const char* twmail_authres_id(const twmail_authres* h);

// ---- Operations ---------------------------------------------------------------------------

// Runs SPF, DKIM and DMARC for msg (len bytes) and fills out. Any thread; blocks on the
// lookups. 0, or -1 for a null argument (out then untouched).
int32_t twmail_authres_check(const twmail_authres* h, const twmail_authres_input* in,
                             const char* msg, size_t len, twmail_authres_result* out);
// The field for a message that was not checked: "auth=pass smtp.auth=<user>" for an
// authenticated client, "none" otherwise. out gets the field with its CR LF.
void twmail_authres_unchecked(const twmail_authres* h, const char* auth_user, char* out,
                              size_t out_size);
// Removes from the header of msg every Authentication-Results field whose authserv-id is
// ours, in place; gives the new length. Null or a handle without id leaves len.
size_t twmail_authres_strip(const twmail_authres* h, char* msg, size_t len);

// ---- Internal, called by the unit tests ---------------------------------------------------

// SPF for ip and the identity (sender "local@domain", or a bare domain for HELO) at domain.
twmail_spf_result twmail_spf_check(const char* servers, const char* ip, const char* domain,
                                   const char* sender, const char* helo, const uint8_t* cancel);
// The organizational domain of domain into out (lower case). 0, or -1 when it does not fit.
int32_t twmail_authres_org_domain(const twmail_authres* h, const char* domain, char* out,
                                  size_t out_size);
// The text of a result for the field.
const char* twmail_spf_result_text(twmail_spf_result r);
const char* twmail_dmarc_result_text(twmail_dmarc_result r);

#endif
