// Mail format helpers: the rules of the message format that several modules share, written
// once: the parts of an address, the English day and month names of its dates, a date in
// that form, and ids unique across threads, processes and restarts.
#ifndef TW_MAILFMT_H
#define TW_MAILFMT_H

#include <cstddef>
#include <cstdint>

// A unique id ("time.pid.counter.random", hex) for Message-ID and trace headers.
constexpr size_t TW_MAILFMT_ID_SIZE = 64;
// An RFC 5322 date ("Thu, 24 Dec 2026 21:00:00 +0000").
constexpr size_t TW_MAILFMT_DATE_SIZE = 64;

// ---- Addresses ------------------------------------------------------------------------

// The '@' between an address's local part and its domain: the last one, since a quoted
// local part ("a@b"@example.org) may hold an '@' and a domain never does. Searches the len
// bytes at addr; null when there is none (also for a null addr).
const char* tw_mailaddr_at(const char* addr, size_t len);
// The domain: the text after that '@' (pointing into addr); "" without one or for null.
const char* tw_mailaddr_domain(const char* addr);
// Bytes of the local part: those before that '@', all of addr without one, 0 for null.
size_t tw_mailaddr_local_len(const char* addr);
// Copies the local part into out (always terminated; a null addr gives ""). 0, or -1 when
// it was cut (or out is null / out_size is 0).
int32_t tw_mailaddr_local(const char* addr, char* out, size_t out_size);

// ---- Dates ----------------------------------------------------------------------------

// Fixed English names, never the host's locale: day 0 = "Sun", month 0 = "Jan".
const char* tw_day_abbr(int32_t wday);
const char* tw_month_abbr(int32_t mon);
// The month (0 = January) whose abbreviation the first three of the len bytes at p are,
// ASCII case ignored; -1 for none (also for len < 3 or a null p).
int32_t tw_month_from_abbr(const char* p, size_t len);
// Formats t (seconds since 1970) as an RFC 5322 date in UTC. Any thread.
void tw_mailfmt_date(int64_t t, char* out, size_t out_size);

// ---- Ids ------------------------------------------------------------------------------

// Writes a new unique id into out (TW_MAILFMT_ID_SIZE bytes): the time, the process id, a
// process-wide atomic counter and random bits, so ids differ across calls, threads, processes and
// restarts. Any thread.
void tw_mailfmt_new_id(char* out, size_t out_size);

#endif
