// Mail format helpers (see tw_mailfmt.h). The id counter is the one process-wide value here.
#include "libtwutil/tw_mailfmt.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <iterator>

#include "libtwutil/tw_platform.h"
#include "libtwutil/tw_sys.h"

// Splits mail addresses at an '@', maps English day and month names to and from numbers, and
// builds date and id strings. The address functions share one search, so the domain, the local
// length and the copied local part agree on where an address divides. The date function breaks a
// time down in UTC and takes its names from the two tables here, whose order matches tm_wday and
// tm_mon.
static const char* const s_day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const s_month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Ids made by this process so far; part of every id, so two in one second still differ.
static std::atomic<uint32_t> g_id_counter{0};

const char* tw_mailaddr_at(const char* addr, size_t len) {
    if (addr == nullptr || len == 0) {
        return nullptr;
    }
    return static_cast<const char*>(memrchr(addr, '@', len));
}

// The result points into addr or at a static empty string, so it must not be freed and lives no
// longer than addr.
const char* tw_mailaddr_domain(const char* addr) {
    const char* at = addr != nullptr ? tw_mailaddr_at(addr, strlen(addr)) : nullptr;
    return at != nullptr ? at + 1 : "";
}

size_t tw_mailaddr_local_len(const char* addr) {
    if (addr == nullptr) {
        return 0;
    }
    size_t len = strlen(addr);
    const char* at = tw_mailaddr_at(addr, len);
    return at != nullptr ? static_cast<size_t>(at - addr) : len;
}

int32_t tw_mailaddr_local(const char* addr, char* out, size_t out_size) {
    if (addr == nullptr) {
        return tw_str_copy(out, out_size, nullptr);
    }
    return tw_str_copy_n(out, out_size, addr, tw_mailaddr_local_len(addr));
}

const char* tw_day_abbr(int32_t wday) {
    constexpr int32_t n = static_cast<int32_t>(std::size(s_day_names));
    return (wday >= 0 && wday < n) ? s_day_names[wday] : "???";
}

const char* tw_month_abbr(int32_t mon) {
    constexpr int32_t n = static_cast<int32_t>(std::size(s_month_names));
    return (mon >= 0 && mon < n) ? s_month_names[mon] : "???";
}

// Only three bytes are compared, so "sep" and "September" both give 8; what follows them is left
// to the caller.
int32_t tw_month_from_abbr(const char* p, size_t len) {
    if (p == nullptr || len < 3) {
        return -1;
    }
    for (int32_t i = 0; i < 12; i++) {
        if (tw_ascii_ncasecmp(p, s_month_names[i], 3) == 0) {
            return i;
        }
    }
    return -1;
}

void tw_mailfmt_date(int64_t t, char* out, size_t out_size) {
    struct tm tm;
    // Cleared first because the result of the conversion is ignored: if it fails, the fields
    // formatted below still hold defined values.
    memset(&tm, 0, sizeof tm);
    (void)tw_gmtime(t, &tm);
    (void)tw_str_format(out, out_size, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                        tw_day_abbr(tm.tm_wday), tm.tm_mday, tw_month_abbr(tm.tm_mon),
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void tw_mailfmt_new_id(char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) {
        return;
    }
    // The random part separates this process from an earlier one with the same pid in the same
    // second, since both count from 0.
    uint32_t random_bits = tw_random_u32();
    (void)tw_str_format(out, out_size, "%llx.%x.%x.%08x",
                        static_cast<unsigned long long>(tw_time_now()),
                        static_cast<unsigned>(tw_getpid()),
                        static_cast<unsigned>(g_id_counter.fetch_add(1)), random_bits);
}
