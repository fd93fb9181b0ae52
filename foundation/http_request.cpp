#include "foundation/http_request.h"

#include <strings.h>

#include <cstring>

#include "foundation/util.h"

namespace {

// Hexadecimal digit values as the server has always read them (code - 48
// for digits, code - 55 for letters), with lower-case a-f read like A-F.
unsigned hex_digit(unsigned char c) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10u;
    if (c > '9') return c - 55u;
    return c - 48u;
}

}  // namespace

size_t http_head_length(const char* buf, size_t got) {
    // The blank line must end past byte 10, as a request that ends there
    // always did; an earlier one is no request line and headers anyway.
    for (size_t end = 11; end <= got; ++end) {
        if (std::memcmp(buf + end - 4, "\r\n\r\n", 4) == 0) return end;
    }
    return 0;
}

http_frame http_frame_check(const char* buf, size_t got) {
    if (got > 4 && std::memcmp(buf, "GET ", 4) != 0)
        return std::memcmp(buf, "POST ", 5) == 0 ? http_frame::not_implemented : http_frame::drop;
    if (http_head_length(buf, got) > 0) return http_frame::complete;
    if (got >= kHttpRequestMax) return http_frame::drop;
    return http_frame::need_more;
}

int http_parse_request_line(char* line, int* method, char** path, char** query, char** rest) {
    char* cr = std::strchr(line, '\r');
    if (cr) *cr = '\0';
    char* parts[6];
    int n = util::split(line, parts, ' ', 5);
    if (n != 3) return -1;
    if (std::strcmp(parts[0], "GET") == 0)
        *method = 0;
    else if (std::strcmp(parts[0], "POST") == 0)
        *method = 1;
    else {
        *method = 2;
        return -1;
    }
    *path = parts[1];
    char* q = std::strchr(parts[1], '?');
    if (q) *q++ = '\0';
    *query = q;
    *rest = parts[2];
    return 0;
}

bool http_prepare_request(char* buf, size_t len, http_request_t* out) {
    if (len < 4) return false;
    buf[len] = '\0';
    buf[len - 4] = '\0';
    // The final header's line end went with the terminator, so a
    // keep-alive header in the last line is not seen: the connection then
    // ends after this request.
    out->last = std::strstr(buf, "Connection: keep-alive\r\n") == nullptr;
    const char* host = std::strstr(buf, "Host: ");
    out->has_host = host != nullptr;
    if (host) {
        host += 6;
        out->host.assign(host, std::strcspn(host, "\r"));
    }
    char* cr = std::strchr(buf, '\r');
    out->headers = "";
    if (cr) {
        *cr = '\0';
        out->headers = cr[1] == '\n' ? cr + 2 : cr + 1;
    }
    int method = 2;
    char* path = nullptr;
    char* query = nullptr;
    char* rest = nullptr;
    if (http_parse_request_line(buf, &method, &path, &query, &rest) != 0) return false;
    out->path = path;
    out->query = query;
    return true;
}

void http_decode_in_place(char* text) {
    char* w = text;
    for (char* r = text; *r;) {
        if (r[0] == '%' && r[1] != '\0' && r[2] != '\0') {
            unsigned hi = hex_digit(static_cast<unsigned char>(r[1]));
            unsigned lo = hex_digit(static_cast<unsigned char>(r[2]));
            *w++ = static_cast<char>((((hi & 0xFu) << 4) | lo) & 0xFFu);
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
}

int http_split_query(const char* query, char* buf, char** parts) {
    size_t w = 0;
    for (const char* r = query; *r;) {
        const char* piece = nullptr;
        size_t take = 1;
        if (std::strncmp(r, "&amp;", 5) == 0) {
            piece = "%26";
            take = 5;
        }
        size_t need = piece ? 3 : 1;
        if (w + need >= kHttpQueryMax) return -1;
        if (piece) {
            std::memcpy(buf + w, piece, 3);
        } else {
            buf[w] = *r == '+' ? ' ' : *r;
        }
        w += need;
        r += take;
    }
    buf[w] = '\0';
    int n = util::split(buf, parts, '&', kHttpMaxParams);
    for (int i = 0; i < n; ++i) http_decode_in_place(parts[i]);
    return n;
}

int http_parse_params(char** params, int count, std::map<std::string, std::string>& out) {
    for (int i = 0; i < count && params[i]; ++i) {
        std::string text(params[i]);
        http_decode_in_place(&text[0]);
        text.resize(std::strlen(text.c_str()));
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        out[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return 0;
}

const char* http_mime_type(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return "application/binary";
    static const struct {
        const char* ext;
        const char* type;
    } kTypes[] = {
        {".html", "text/html"}, {".htm", "text/html"},  {".js", "text/javascript"}, {".json", "application/json"},
        {".css", "text/css"},   {".xml", "text/xml"},   {".txt", "text/plain"},     {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".gif", "image/gif"},  {".bin", "application/binary"},
    };
    for (const auto& t : kTypes) {
        if (strcasecmp(dot, t.ext) == 0) return t.type;
    }
    return "text/plain";
}

bool http_path_allowed(const char* path) {
    if (path[0] != '/') return false;
    if (std::strstr(path, "..") != nullptr) return false;
    // "//" would make a name absolute ("//etc/passwd") or hide one.
    if (std::strstr(path, "//") != nullptr) return false;
    // A "." segment names the same file as the path without it: each
    // spelling would be read and kept as one more store entry.
    for (const char* seg = path; seg != nullptr; seg = std::strchr(seg + 1, '/')) {
        if (seg[1] == '.' && (seg[2] == '/' || seg[2] == '\0')) return false;
    }
    return true;
}
