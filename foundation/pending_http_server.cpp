// Stand-in until the HTTP server is built: nothing listens.
#include "foundation/http_server.h"

int cHTTPServer::configure(const httpd_config_t&) { return 0; }
int cHTTPServer::start(int workers) { return workers; }
int cHTTPServer::stop() { return -1; }
void cHTTPServer::set_content(const char*, const char*, int) {}

cHTTPServer& http_server() {
    static cHTTPServer* s = new cHTTPServer();
    return *s;
}
