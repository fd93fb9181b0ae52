// Every reader of what a service server sends: the header check, both
// datagram forms, the payload readers, the packed time word and the
// resumable TCP receive fed in arbitrary pieces. Nothing may read past the
// message, and what is accepted must keep the format's promises.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/service_msg.h"

using namespace svc;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void read_payloads(const service_msg_t& m) {
    int32_t status;
    uint32_t a, b, id;
    struct timeval tv;
    char text[64];
    if (read_status(m, &status)) check(m.length() >= 4);
    if (read_status_text(m, text, sizeof text)) check(std::strlen(text) < sizeof text);
    if (read_counters(m, &a, &b)) check(m.length() >= 8);
    if (read_session(m, &id)) check(m.length() == 4);
    if (read_time(m, &tv)) check(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As one datagram, exactly as the UDP receive sees it.
    service_msg_t m;
    std::memset(m.data, 0, sizeof m.data);
    const size_t n = size < kMsgSize ? size : kMsgSize;
    std::memcpy(m.data, data, n);
    bool alternative = false;
    int r = check_datagram(m.data, size, &alternative);
    if (r > 0) {
        // Whatever the datagram's true size, an accepted one fits the buffer.
        check(static_cast<size_t>(r) <= kMsgSize);
        check(static_cast<size_t>(r) == size && m.size() == size && m.data[0] == kMagic0 && m.data[1] == kMagic1);
        check(alternative ? m.type() == PT_ALT_FORM : m.type() <= kMaxReceivedType);
        read_payloads(m);
    }

    // As a TCP header with whatever payload follows.
    if (size >= kHeaderSize) {
        std::memcpy(m.data, data, n);
        if (check_header(m.data) == header_verdict::ok) {
            check(m.length() <= kMaxPayload);
            read_payloads(m);
        }
    }

    if (size >= 4) {
        uint32_t w = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        cDayTime d(w);
        check(d.seconds() >= 0 && d.seconds() < 86400 && d.milliseconds() >= 0 && d.milliseconds() <= 1022 &&
              d.count() < 64);
    }

    // As a stream, in pieces whose sizes the first byte varies.
    uint8_t buf[kPartialBufferSize];
    std::memset(buf, 0, sizeof buf);
    const size_t piece = size > 0 ? (data[0] % 17) + 1 : 1;
    size_t pos = 0;
    while (pos < size) {
        partial_step_t s = partial_next(buf);
        check(s.where >= buf && s.where + s.want <= buf + kMsgSize && s.want > 0);
        size_t take = s.want < piece ? s.want : piece;
        if (take > size - pos) take = size - pos;
        std::memcpy(s.where, data + pos, take);
        pos += take;
        int v = partial_advance(buf, take);
        if (v > 0) {
            check(static_cast<size_t>(v) <= kMsgSize && check_header(buf) == header_verdict::ok);
            std::memcpy(m.data, buf, static_cast<size_t>(v));
            read_payloads(m);
        }
    }
    return 0;
}
