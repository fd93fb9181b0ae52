// Request bytes as a worker receives them, in arbitrary pieces: framing
// (pipelined requests included), the in-place request cut, the path rule,
// the query copy and its decoding, the header values and the check of
// whether the request may change the station. No socket; every pointer
// handed on must stay inside the buffer.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "app/web_guard.h"
#include "foundation/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the receive piece size.
    size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    char req[kHttpRequestMax + 1];
    std::memset(req, 0, sizeof req);
    size_t got = 0;
    http_frame f = http_frame::need_more;
    while (f == http_frame::need_more && got < size && got < kHttpRequestMax) {
        size_t n = piece;
        if (n > size - got) n = size - got;
        if (n > kHttpRequestMax - got) n = kHttpRequestMax - got;
        std::memcpy(req + got, data + got, n);
        got += n;
        f = http_frame_check(req, got);
    }
    if (f != http_frame::complete) return 0;
    // The request ends at its first blank line; what follows is the next
    // request of the connection and must stay untouched.
    const size_t head = http_head_length(req, got);
    if (head <= 10 || head > got || std::memcmp(req + head - 4, "\r\n\r\n", 4) != 0) __builtin_trap();
    const std::string next(req + head, got - head);
    http_request_t r;
    const bool prepared = http_prepare_request(req, head, &r);
    if (got > head && std::memcmp(req + head + 1, next.data() + 1, next.size() - 1) != 0) __builtin_trap();
    if (!prepared) return 0;
    got = head;
    if (r.path < req || r.path > req + got) __builtin_trap();
    if (*r.headers != '\0' && (r.headers < req || r.headers > req + got)) __builtin_trap();
    if (http_path_allowed(r.path)) {
        // An allowed path names each file one way only: no "..", no empty
        // and no "." segment.
        const std::string path = r.path;
        if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
            path.find("//") != std::string::npos || path.find("/./") != std::string::npos ||
            (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0))
            __builtin_trap();
    }
    (void)http_mime_type(r.path);
    // Header values are whole lines' values: no line end, no blank around.
    for (const char* name : {"Host", "Origin", "Sec-Fetch-Site"}) {
        for (const std::string& v : http_header_values(r.headers, name)) {
            if (v.find_first_of("\r\n") != std::string::npos) __builtin_trap();
            if (!v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t'))
                __builtin_trap();
        }
    }
    (void)station_change_refusal(r.headers, "station");
    if (r.query) {
        char buf[kHttpQueryMax];
        char* parts[kHttpMaxParams + 1];
        int n = http_split_query(r.query, buf, parts);
        if (n > kHttpMaxParams) __builtin_trap();
        if (n >= 0) {
            if (parts[n] != nullptr) __builtin_trap();
            std::map<std::string, std::string> m;
            http_parse_params(parts, n, m);
        }
    }
    return 0;
}
