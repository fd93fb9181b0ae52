// The server's replies. Every reply is sent completely (or the socket
// failed or timed out): a reply cut after one short send would leave the
// browser waiting for the rest of a Content-Length it was promised.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/http_request.h"
#include "foundation/http_server.h"

namespace {

// Builds the whole reply in one string and sends it with one http_send_all call. The
// Content-Length counts the body only up to its first NUL, which is as much as the string carries.
int send_fixed(int sock, const char* status, const char* body) {
    std::string reply = status;
    reply += "\r\nContent-Length: " + std::to_string(std::strlen(body)) + "\r\nConnection: close\r\n" +
             http_page_guard_lines(nullptr) + "\r\n" + body;
    return http_send_all(sock, reply.data(), reply.size());
}

// Head and body; a head that does not fit its 512 bytes is not sent.
int send_head_and_body(int sock, const char* head, int head_len, const char* body, size_t body_len) {
    // A negative length means snprintf failed, and 512 or more means the head was truncated, since
    // snprintf returns the full length it wanted. For example, a 600-byte location makes n exceed
    // 511, so nothing is sent and the result is -1.
    if (head_len < 0 || static_cast<size_t>(head_len) >= 512) return -1;
    int r = http_send_all(sock, head, static_cast<size_t>(head_len));
    // A head that failed gets no body. An empty body leaves the head's count as the result.
    if (r <= 0 || body_len == 0) return r;
    return http_send_all(sock, body, body_len);
}

// A 200 reply with its body; `extra` holds further header lines, each
// ended by CR LF.
int send_ok(int sock, const char* data, size_t len, const char* content_type, const char* extra) {
    // Must stay 512 bytes to match send_head_and_body's limit, or a truncated head could pass the
    // check.
    char head[512];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %u\r\nConnection: close\r\n%s%s\r\n",
                          content_type, static_cast<unsigned>(len), http_page_guard_lines(content_type), extra);
    return send_head_and_body(sock, head, n, data, len);
}

// A negative length becomes an empty body: -5 gives 0.
size_t body_length(int length) { return static_cast<size_t>(length < 0 ? 0 : length); }

}  // namespace

// Returns len when everything went out, the bytes sent before a failure, or -1 when nothing went
// out.
int http_send_all(int sock, const char* data, size_t len) {
    size_t off = 0;
    while (off < len) {
        // MSG_NOSIGNAL makes a peer that closed give EPIPE as an error instead of raising SIGPIPE.
        ssize_t n = ::send(sock, data + off, len - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that returns 0 ends the loop like an error, so it cannot spin forever.
        if (n <= 0) return off > 0 ? static_cast<int>(off) : -1;
        off += static_cast<size_t>(n);
    }
    return static_cast<int>(off);
}

int http_reply_bad_request(int sock) { return send_fixed(sock, "HTTP/1.1 400 Bad Request", "BAD REQUEST :>"); }
int http_reply_forbidden(int sock) { return send_fixed(sock, "HTTP/1.1 403 Forbidden", "FORBIDDEN :>"); }
int http_reply_forbidden_because(int sock, const char* reason) {
    const std::string body = std::string("FORBIDDEN :> ") + reason;
    return send_fixed(sock, "HTTP/1.1 403 Forbidden", body.c_str());
}
int http_reply_not_found(int sock) { return send_fixed(sock, "HTTP/1.1 404 Not Found", "NOT FOUND :>"); }
int http_reply_server_error(int sock) {
    return send_fixed(sock, "HTTP/1.1 500 Internal Server Error", "Oops :/");
}
int http_reply_not_implemented(int sock) {
    return send_fixed(sock, "HTTP/1.1 501 Not Implemented", "NOT IMPLEMENTED :(");
}
int http_reply_too_large(int sock) {
    return send_fixed(sock, "HTTP/1.1 413 Payload Too Large", "PAYLOAD TOO LARGE :(");
}

int http_reply_text(int sock, const char* text, int length) {
    // -1 means the text ends at its NUL. Any other negative length sends an empty body.
    return send_ok(sock, text, length == -1 ? std::strlen(text) : body_length(length), "text/plain", "");
}

int http_reply_data(int sock, const char* data, int length, const char* content_type) {
    return send_ok(sock, data, body_length(length), content_type, "");
}

int http_reply_private(int sock, const char* data, int length, const char* content_type) {
    // "no-store" asks browsers and proxies not to keep a copy of this reply.
    return send_ok(sock, data, body_length(length), content_type, "Cache-Control: no-store\r\n");
}

int http_reply_redirect(int sock, const char* location) {
    char head[512];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nLocation: "
                          "%s\r\nConnection: close\r\n%s\r\n",
                          location, http_page_guard_lines("text/plain"));
    // The head alone is the whole reply, because Content-Length is 0.
    return send_head_and_body(sock, head, n, nullptr, 0);
}
