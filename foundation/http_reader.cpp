#include "foundation/http_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/socket.h"
#include "foundation/util.h"

namespace nPP {

namespace {

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Chunk size: hexadecimal digits after blanks, up to the first other
// character (so extensions are ignored). -1 when the value would not fit an
// int: a hostile size must not wrap into a small or negative one.
long long parse_chunk_size(const char* text) {
    long long v = 0;
    for (const char* p = skip_blanks(text); hex_digit(*p) >= 0; ++p) {
        v = v * 16 + hex_digit(*p);
        if (v > INT_MAX) return -1;
    }
    return v;
}

// Content-Length: decimal digits between optional blanks. False for
// anything else (no digits, a sign, other characters, a value beyond an
// int): a body whose length cannot be known cannot be known complete.
bool parse_content_length(const char* text, int* out) {
    const char* p = skip_blanks(text);
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) return false;
    }
    if (*skip_blanks(p) != '\0') return false;
    *out = static_cast<int>(v);
    return true;
}

// A request or header line, CR LF included, must fit the line buffer of
// kLineSize bytes with its terminator; it must also hold no NUL, which
// would cut it short on the way.
bool fits_line(const std::string& line) {
    return line.size() < static_cast<size_t>(cHTTPReader::kLineSize) && line.find('\0') == std::string::npos;
}

int new_tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

}  // namespace

cHTTPReader::cHTTPReader() : cTcpReader(new_tcp_socket()) {}

cHTTPReader::cHTTPReader(int descriptor) : cTcpReader(descriptor) {}

cHTTPReader::~cHTTPReader() = default;

bool cHTTPReader::send_all(const char* data, size_t length) {
    // A peer that stops reading must not hold the sender forever: each wait
    // for room is bounded by the reader's time-out and by its bounds.
    return bounded_send(fd, data, length, wait_ms(), bounds_, nullptr);
}

int cHTTPReader::send_request(const char* method, const char* path, const headers_t& headers) {
    // Parts of the path and of header values can come from a server (a key
    // handed out by the service): a CR or LF would end the line and let them
    // add lines of their own, a blank would split the request line.
    std::string line = std::string(method) + " " + path + " HTTP/1.1\r\n";
    const bool refused =
        !fits_line(line) || std::strpbrk(method, " \r\n") != nullptr || std::strpbrk(path, " \r\n") != nullptr;
    if (refused) errno = EINVAL;
    if (refused || !send_all(line.data(), line.size())) {
        std::fprintf(stderr, "[e]Could not send request method, errno: %u\n", errno);
        return 0;
    }
    for (const auto& h : headers) {
        line = h.first + ": " + h.second + "\r\n";
        // Blanks are allowed in a value (a user agent has them), not in a name.
        const bool refused = !fits_line(line) || h.first.find_first_of(" :\r\n") != std::string::npos ||
                             h.second.find_first_of("\r\n") != std::string::npos;
        if (refused) errno = EINVAL;
        if (refused || !send_all(line.data(), line.size())) {
            std::fprintf(stderr, "[e]Could not send request header, errno: %u\n", errno);
            return 0;
        }
    }
    if (!send_all("\r\n", 2)) {
        std::fprintf(stderr, "[e]Could not send request terminator, errno: %u\n", errno);
        return 0;
    }
    return 1;
}

int cHTTPReader::request(const char* host, const char* path, const char* connect_host, const char* post_data,
                         int post_length, int port, int connect_timeout_s, const headers_t& headers) {
    if (fd < 0) {
        std::fprintf(stderr, "[e]Socket is not valid, errno: %u\n", errno);
        return -1;
    }
    const char* target = connect_host != nullptr ? connect_host : host;
    if (host == nullptr || path == nullptr || target == nullptr) {
        close();
        errno = EINVAL;
    } else if (tcp_connect(target, port, fd, connect_timeout_s, &bounds_) < 0) {
        fd = -1;  // tcp_connect has closed it
    }
    if (fd < 0) {
        const int e = errno;
        std::fprintf(stderr, "[e]Could not connect to %s, errno: %u\n",
                     target != nullptr ? util::printable_text(target).c_str() : "(null)", e);
        return -1;
    }

    headers_t all = headers;
    all["Host"] = host;
    all["Connection"] = "close";
    if (post_length < 0) post_length = 0;
    if (post_data != nullptr) all["Content-Length"] = std::to_string(static_cast<unsigned>(post_length));
    if (!send_request(post_data != nullptr ? "POST" : "GET", path, all)) return -1;

    if (post_data != nullptr && post_length > 0 && !send_all(post_data, static_cast<size_t>(post_length))) {
        const int e = errno;
        std::fprintf(stderr, "[e]Could not sent POST data to %s, errno: %u\n", util::printable_text(target).c_str(), e);
        return -1;
    }
    return read_response();
}

int cHTTPReader::read_response() {
    char line[kLineSize + 1];
    std::memset(line, 0, sizeof line);
    int r = assemble_line(line, kLineSize, false, nullptr);
    if (r != kReadOk || (std::strcmp(line, "HTTP/1.1 200 OK") != 0 && std::strcmp(line, "HTTP/1.0 200 OK") != 0)) {
        // The peer's status line, shown as text that keeps to its line.
        std::fprintf(stderr, "[e]HTTP Response: [%s]\n", util::printable_text(line).c_str());
        return -1;
    }

    for (;;) {
        bool cut = false;
        r = assemble_line(line, kLineSize, false, &cut);
        if (r != kReadOk) return r;
        // The rest of an overlong line is neither a header nor the end of
        // the head.
        if (cut && (r = skip_line_rest()) != kReadOk) return r;
        if (line[0] == 0) break;
        if (starts_with(line, "Transfer-Encoding:")) {
            // The value starts after the colon and one separator.
            if (std::strlen(line) > 19 && std::strcmp(line + 19, "chunked") == 0) chunked = 1;
        } else if (starts_with(line, "Content-Length:")) {
            int v;
            if (cut || !parse_content_length(line + 15, &v)) {
                std::fprintf(stderr, "[e]HTTP Content-Length: [%s]\n", util::printable_text(line).c_str());
                return kReadError;
            }
            body_left = v;
            chunk_left = v;
            length_known = 1;
        }
    }
    if (!chunked) return kReadOk;
    return read_chunk_size();
}

int cHTTPReader::read_chunk_size() {
    char line[kChunkLineSize + 1];
    bool cut = false;
    if (assemble_line(line, kChunkLineSize, false, &cut) != kReadOk) return -1;
    if (cut && skip_line_rest() != kReadOk) return -1;
    if (std::strcmp(line, "0") == 0) {
        chunk_left = 0;
        last_chunk_seen_ = true;
        return 0;
    }
    long long v = parse_chunk_size(line);
    if (v <= 0) return -1;
    chunk_left = static_cast<int>(v);
    return 0;
}

int cHTTPReader::next_chunk() {
    char cr, lf;
    if (cTcpReader::get_char(&cr) != kReadOk || cTcpReader::get_char(&lf) != kReadOk || lf != '\n') return kReadError;
    if (read_chunk_size() != 0) return kReadError;
    return last_chunk_seen_ ? kReadEnd : kReadOk;
}

bool cHTTPReader::body_used_up() const { return !chunked && length_known && body_left == 0; }

int cHTTPReader::get_char(char* out) {
    if (chunked) {
        // Once the last chunk was seen nothing more is read: what follows
        // are trailers, or nothing.
        if (last_chunk_seen_) return kReadEnd;
        if (chunk_left <= 0) {
            int r = next_chunk();
            if (r != kReadOk) return r;
        }
        int r = cTcpReader::get_char(out);
        if (r == kReadEnd) return kReadError;  // closed inside a chunk: truncated
        if (r != kReadOk) return r;
        --chunk_left;
        return kReadOk;
    }
    if (length_known) {
        if (body_left <= 0) return kReadEnd;
        int r = cTcpReader::get_char(out);
        if (r == kReadEnd) return kReadError;  // closed before Content-Length bytes: truncated
        if (r != kReadOk) return r;
        --body_left;
        return kReadOk;
    }
    // The server ends an unframed body by closing, which may also show as
    // a reset.
    int r = cTcpReader::get_char(out);
    return r == kReadError ? kReadEnd : r;
}

int cHTTPReader::getline(char* line, int length) { return assemble_line(line, length, true, nullptr); }

int cHTTPReader::read_body(char* out, int length) {
    if (length <= 0) {
        out[0] = 0;
        return kReadError;
    }
    for (int n = 0; n < length; ++n) {
        int r = get_char(out + n);
        if (r != kReadOk) {
            out[n] = 0;
            return r;
        }
    }
    out[length] = 0;
    return kReadOk;
}

}  // namespace nPP
