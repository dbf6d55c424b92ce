// Server runtime (being built): the exported lifecycle functions.
#include "tarnwick-email-static.h"

int32_t email_server_start(int32_t port, const char* options_json) {
    (void)port;
    (void)options_json;
    return -1;
}
void email_server_stop(void) {}
int32_t email_server_status(void) {
    return 0;
}
const char* email_server_get_config(void) {
    return "{}";
}
int32_t email_server_send(const char* to, const char* subject, const char* body) {
    return -1;
}
int32_t email_server_get_inbox_count(const char* user) {
    return -1;
}
const char* email_server_get_inbox(const char* user, int32_t offset, int32_t limit) {
    return "[]";
}
