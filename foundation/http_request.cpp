#include "foundation/http_request.h"

#include <strings.h>

#include <cstring>

#include "foundation/util.h"

namespace {

// The value of a hexadecimal digit of either case, or -1.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes `len` bytes of `text` into `out` (when given). A "%" that does
// not begin two hexadecimal digits, or whose byte would be a NUL, is copied
// as it stands: a malformed escape never becomes stray bytes and a value is
// never cut short. False when there was such a "%".
bool percent_decode(const char* text, size_t len, std::string* out) {
    bool clean = true;
    for (size_t i = 0; i < len;) {
        if (text[i] == '%') {
            const int hi = i + 1 < len ? hex_digit(static_cast<unsigned char>(text[i + 1])) : -1;
            const int lo = hi >= 0 && i + 2 < len ? hex_digit(static_cast<unsigned char>(text[i + 2])) : -1;
            if (lo >= 0 && (hi | lo) != 0) {
                if (out) out->push_back(static_cast<char>(hi << 4 | lo));
                i += 3;
                continue;
            }
            clean = false;
        }
        if (out) out->push_back(text[i]);
        ++i;
    }
    return clean;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

http_line_t http_head_line(const char* p, const char* end) {
    http_line_t line;
    line.text = p;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) {
        line.len = static_cast<size_t>(end - p);
        line.next = end;
        return line;
    }
    line.ended = true;
    line.crlf = lf > p && lf[-1] == '\r';
    line.len = static_cast<size_t>(lf - p) - (line.crlf ? 1 : 0);
    line.next = lf + 1;
    return line;
}

bool http_head_refused(const char* buf, size_t len) {
    const char* end = buf + len;
    if (std::memchr(buf, '\0', len) != nullptr) return true;
    for (const char* cr = buf; (cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<size_t>(end - cr))));
         ++cr) {
        if (cr + 1 < end && cr[1] != '\n') return true;
    }
    http_line_t line = http_head_line(buf, end);
    if (line.ended && !line.crlf) return true;
    while (line.ended) {
        const bool behind_crlf = line.crlf;
        line = http_head_line(line.next, end);
        if (line.len == 0) {
            // A CR LF behind a CR LF is the head's end (or, before its 11th
            // byte, a line too short to be a request's anyway).
            if (line.ended && !(line.crlf && behind_crlf)) return true;
            continue;
        }
        if (is_blank(line.text[0])) return true;
        const char* colon = static_cast<const char*>(std::memchr(line.text, ':', line.len));
        if (colon == line.text) return true;
        if (colon != nullptr && is_blank(colon[-1])) return true;
    }
    return false;
}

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
    // Only the head is judged: what follows it is the next request's.
    const size_t head = http_head_length(buf, got);
    if (got > 4 && http_head_refused(buf, head > 0 ? head : got)) return http_frame::bad_request;
    if (head > 0) return http_frame::complete;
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
    // In a head that passed http_head_refused the first CR is the request
    // line's end.
    char* cr = std::strchr(buf, '\r');
    out->headers = "";
    if (cr) {
        *cr = '\0';
        out->headers = cr[1] == '\n' ? cr + 2 : cr + 1;
    }
    // Read as every other header is: "X-Forwarded-Host: " is no Host.
    const std::vector<std::string> hosts = http_header_values(out->headers, "Host");
    out->has_host = !hosts.empty();
    out->host = out->has_host ? hosts.front() : std::string();
    int method = 2;
    char* path = nullptr;
    char* query = nullptr;
    char* rest = nullptr;
    if (http_parse_request_line(buf, &method, &path, &query, &rest) != 0) return false;
    out->path = path;
    out->query = query;
    return true;
}

bool http_decode_in_place(char* text) {
    std::string decoded;
    const size_t len = std::strlen(text);
    const bool clean = percent_decode(text, len, &decoded);
    // Never longer than the text, and without a NUL inside.
    std::memcpy(text, decoded.c_str(), decoded.size() + 1);
    return clean;
}

int http_split_query(const char* query, char* buf, char** parts) {
    size_t w = 0;
    int count = 1;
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
            if (*r == '&') ++count;
        }
        w += need;
        r += take;
    }
    buf[w] = '\0';
    // Refused whole rather than cut: a parameter past the limit would be
    // lost, and a value that does not decode as sent would be saved as
    // something else.
    if (count > kHttpMaxParams) return -1;
    int n = util::split(buf, parts, '&', kHttpMaxParams);
    for (int i = 0; i < n; ++i) {
        if (!percent_decode(parts[i], std::strlen(parts[i]), nullptr)) return -1;
    }
    return n;
}

int http_parse_params(char** params, int count, std::map<std::string, std::string>& out) {
    for (int i = 0; i < count && params[i]; ++i) {
        const char* text = params[i];
        if (!percent_decode(text, std::strlen(text), nullptr)) return -1;
        const char* eq = std::strchr(text, '=');
        if (eq == nullptr) continue;
        // Cut first, decode after: an escaped "=" belongs to its name or value.
        std::string name, value;
        percent_decode(text, static_cast<size_t>(eq - text), &name);
        percent_decode(eq + 1, std::strlen(eq + 1), &value);
        out[name] = value;
    }
    return 0;
}

std::vector<std::string> http_header_values(const char* headers, const char* name) {
    std::vector<std::string> values;
    const size_t name_len = std::strlen(name);
    const char* end = headers + std::strlen(headers);
    for (const char* p = headers; p < end;) {
        const http_line_t line = http_head_line(p, end);
        p = line.next;
        const char* t = line.text;
        if (line.len > name_len && t[name_len] == ':' && strncasecmp(t, name, name_len) == 0) {
            size_t b = name_len + 1, e = line.len;
            while (b < e && is_blank(t[b])) ++b;
            while (e > b && is_blank(t[e - 1])) --e;
            values.emplace_back(t + b, e - b);
        }
    }
    return values;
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

const char* http_page_guard_lines(const char* content_type) {
    if (content_type == nullptr || strcasecmp(content_type, "text/html") != 0)
        return "X-Content-Type-Options: nosniff\r\n";
    return "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors "
           "'none'\r\n";
}

bool http_log_request(const char* path) {
    const size_t n = std::strlen(path);
    return n >= 5 && path[0] == '/' && std::strcmp(path + n - 4, ".log") == 0;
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
