// The web server as the tests run it: on loopback only, quiet, and
// answering from its store whatever the handler leaves.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/http_server.h"

namespace testing_support {

inline httpd_config_t loopback_httpd_config(const char* log_prefix, httpd_handler_t handler = nullptr) {
    httpd_config_t c{};
    std::snprintf(c.bind_address, sizeof c.bind_address, "%s", "127.0.0.1");
    c.log_prefix = log_prefix;
    c.quiet = 1;
    c.use_store = 1;
    c.handler = handler;
    return c;
}

// The server's replies, byte for byte, as a client reads them. No reply
// may be taken for another content type than its own, and no page may be
// shown in another site's frame.
inline const std::string kNoSniff = "X-Content-Type-Options: nosniff\r\n";
inline const std::string kPageGuard =
    kNoSniff + "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

// A reply of a fixed text and no content type: the refusals and errors.
inline std::string fixed_reply(const char* status, const std::string& body) {
    return std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           kNoSniff + "\r\n" + body;
}

inline std::string text_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + kNoSniff + "\r\n" + body;
}

inline const std::string kBadRequest = fixed_reply("HTTP/1.1 400 Bad Request", "BAD REQUEST :>");

// A request whose Content-Length stands behind a header line ended by a
// bare LF, and whose body reads as a request that changes the station;
// `next` follows the body.
inline std::string body_behind_bare_line_end(const std::string& next) {
    static const std::string body = "GET /save.bin?gt=SMUG HTTP/1.1\r\nHost: 127.0.0.1 \r\n\r\n";
    return "GET /flights.json HTTP/1.1\r\nConnection: keep-alive\r\nHost: 127.0.0.1\r\nX-A: a\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body + next;
}

}  // namespace testing_support
