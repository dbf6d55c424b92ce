/* Demo host (being built). */
#include "tarnwick-email-static.h"
int main(void) { return email_server_status(); }
