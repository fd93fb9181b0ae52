// Receiver frames reach the decoder after only a parity check (none at all
// with the check off): any 7- or 14-byte frame, against any record state
// and receiver position, must decode without fault and publish only real
// positions. DF20/DF21 replies go through the real Comm-B guesser.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline/decoder.h"
#include "pipeline/modes_message.h"

namespace {
int64_t fixed_clock() { return 1700000000; }

template <class T>
T take(const uint8_t*& p, size_t& n) {
    T v{};
    if (n >= sizeof v) {
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        n -= sizeof v;
    }
    return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static cDecoder decoder(BDSGuesserFactory().create(), fixed_clock);
    const uint8_t* p = data;
    size_t n = size;
    const float rx_lat = take<float>(p, n), rx_lon = take<float>(p, n);
    const uint8_t flags = take<uint8_t>(p, n);
    if (flags & 1)
        decoder.set_position(rx_lat, rx_lon, 0);
    else
        decoder.clear_position();

    aircraft_t a;
    a.address = 0xABCDEF;
    a.known = take<uint64_t>(p, n);
    a.lat = take<double>(p, n);
    a.lon = take<double>(p, n);
    a.cpr_state = static_cast<int8_t>(take<uint8_t>(p, n) % 3);
    a.cpr_lat = take<int32_t>(p, n) & 0x1FFFF;
    a.cpr_lon = take<int32_t>(p, n) & 0x1FFFF;
    a.cpr_odd = take<uint8_t>(p, n) & 1;
    a.fix_count = take<uint8_t>(p, n) % 4;
    a.es_position = flags >> 1 & 1;
    a.category_byte = take<uint8_t>(p, n);
    a.mach = take<float>(p, n);
    a.tas = take<int16_t>(p, n);
    int32_t t = 1700000000;
    while (n >= 7) {
        modes_message_t m;
        const int len = (p[0] & 0x80) && n >= 14 ? 14 : 7;
        m.modes_copy_frame(p, len);
        p += len;
        n -= static_cast<size_t>(len);
        m.rx_sec = t++;
        decoder.process_message(m, a);
        if (a.updated & acbit::kPosition) {
            if (!std::isfinite(a.lat) || !std::isfinite(a.lon) || std::fabs(a.lat) > 90 || std::fabs(a.lon) > 180)
                std::abort();
        }
    }
    return 0;
}
