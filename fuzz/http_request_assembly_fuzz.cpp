// A connection's bytes as the listener receives them, in arbitrary pieces:
// requests, their bodies and what follows them, assembled and cut as a
// worker cuts them. Nothing may be read or written outside the request
// buffer, and every request handed on must be a whole head.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/http_request_assembly.h"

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
            const http_body_t body = http_body_framing(a.data(), head);
            if (body.kind == http_body_kind::length && (body.length == 0 || body.length > kHttpBodyMax))
                __builtin_trap();
            const std::vector<char> behind(a.data() + head, a.data() + a.buffered());
            http_request_t rq;
            const bool prepared = a.prepare(&rq);
            // The cut leaves what came behind the head as it was.
            if (!behind.empty() && std::memcmp(a.data() + head, behind.data(), behind.size()) != 0) __builtin_trap();
            if (!prepared) return 0;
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
