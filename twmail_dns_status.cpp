// The words for a lookup's status, shared by the resolver of each platform.
#include "twmail_dns.h"

const char* twmail_dns_status_text(twmail_dns_status status) {
    switch (status) {
        case TWMAIL_DNS_OK:
            return "found";
        case TWMAIL_DNS_NODATA:
            return "no record of that type";
        case TWMAIL_DNS_NXDOMAIN:
            return "domain not found";
        case TWMAIL_DNS_TEMP:
            return "temporary name service failure";
    }
    return "?";
}
