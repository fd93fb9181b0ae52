// A connection's bytes as the listener receives them, in arbitrary pieces:
// requests, their bodies and what follows them, assembled and cut as a
// worker cuts them. Nothing may be read or written outside the request
// buffer, every request handed on must be a whole head that reads one way
// only, and the header reader must find the headers that framed its body.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/http_request_assembly.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The rules of a head that reads one way, restated on a whole head: no NUL,
// every CR the first half of a CR LF, the request line ended by CR LF, no
// header line that begins with a blank, has an empty name or a blank
// before its colon, and no empty line but CR LF behind a CR LF.
bool reads_one_way(const std::string& h) {
    if (h.find('\0') != std::string::npos) return false;
    for (size_t i = h.find('\r'); i != std::string::npos; i = h.find('\r', i + 1)) {
        if (i + 1 == h.size() || h[i + 1] != '\n') return false;
    }
    bool request_line = true;
    bool behind_crlf = true;
    for (size_t start = 0; start < h.size();) {
        const size_t lf = h.find('\n', start);
        if (lf == std::string::npos) return false;
        const bool crlf = lf > start && h[lf - 1] == '\r';
        const std::string line = h.substr(start, lf - start - (crlf ? 1 : 0));
        if (request_line) {
            if (!crlf) return false;
            request_line = false;
        } else if (line.empty()) {
            if (!crlf || !behind_crlf) return false;
        } else {
            if (blank(line[0])) return false;
            const size_t colon = line.find(':');
            if (colon == 0 || (colon != std::string::npos && blank(line[colon - 1]))) return false;
        }
        behind_crlf = crlf;
        start = lf + 1;
    }
    return true;
}

// A Content-Length value as the framing takes it: digits only.
bool length_value(const std::string& v, size_t* out) {
    if (v.empty()) return false;
    size_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
        if (n > kHttpBodyMax + 1) n = kHttpBodyMax + 1;
    }
    *out = n;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the receive piece size.
    const size_t piece = 1 + data[0] % 97;
    ++data;
    --size;
    http_request_assembly a;
    std::vector<char> thrown(piece);
    size_t off = 0;
    http_intake st = http_intake::need_more;
    for (int requests = 0; requests < 64;) {
        if (st == http_intake::ready) {
            const size_t head = a.head();
            if (head < 11 || head > a.buffered() || a.buffered() > kHttpRequestMax ||
                std::memcmp(a.data() + head - 4, "\r\n\r\n", 4) != 0)
                __builtin_trap();
            if (!reads_one_way(std::string(a.data(), head))) __builtin_trap();
            const http_body_t body = http_body_framing(a.data(), head);
            if (body.kind == http_body_kind::length && (body.length == 0 || body.length > kHttpBodyMax))
                __builtin_trap();
            if (body.kind != http_body_kind::length && body.kind != http_body_kind::none) __builtin_trap();
            const std::vector<char> behind(a.data() + head, a.data() + a.buffered());
            http_request_t rq;
            const bool prepared = a.prepare(&rq);
            // The cut leaves what came behind the head as it was.
            if (!behind.empty() && std::memcmp(a.data() + head, behind.data(), behind.size()) != 0) __builtin_trap();
            if (!prepared) return 0;
            // The header reader finds the very headers the framing read,
            // and the host among them.
            if (!http_header_values(rq.headers, "Transfer-Encoding").empty()) __builtin_trap();
            const std::vector<std::string> lengths = http_header_values(rq.headers, "Content-Length");
            if (body.kind == http_body_kind::length && lengths.empty()) __builtin_trap();
            for (const std::string& v : lengths) {
                size_t n = 0;
                if (!length_value(v, &n) || n != body.length) __builtin_trap();
            }
            const std::vector<std::string> hosts = http_header_values(rq.headers, "Host");
            if (rq.has_host != !hosts.empty() || (rq.has_host && rq.host != hosts.front())) __builtin_trap();
            ++requests;
            st = a.next_request();
            continue;
        }
        if (st != http_intake::need_more || off == size) return 0;
        size_t room = 0;
        char* at = a.space(&room);
        if (room == 0) __builtin_trap();
        size_t n = piece < room ? piece : room;
        if (n > size - off) n = size - off;
        std::memcpy(at != nullptr ? at : thrown.data(), data + off, n);
        off += n;
        st = a.received(n);
    }
    return 0;
}
