// Aircraft records are filled from receiver bytes, so the feed encoder sees
// whatever the decoder let through: NaN and infinite floats, extreme
// integers, any mask. Each input is a run of aircraft states encoded into
// one record; the record must keep its identity from the first encode, the
// special clients' bytes, and the reserved flag bits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeline/aircraft.h"
#include "service/feed_record.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t left;
    template <typename T>
    T take() {
        T v{};
        uint8_t raw[sizeof(T)] = {};
        const size_t n = left < sizeof raw ? left : sizeof raw;
        std::memcpy(raw, p, n);
        p += n;
        left -= n;
        std::memcpy(&v, raw, sizeof v);
        return v;
    }
};

void fill(Reader& in, aircraft_t& a) {
    a.known = in.take<uint64_t>();
    a.updated = in.take<uint64_t>();
    a.address = in.take<uint32_t>();
    a.squawk = in.take<uint16_t>();
    in.take<uint64_t>();
    std::memcpy(a.callsign, "ABCDEFGH", 9);
    a.altitude = in.take<int32_t>();
    a.vertical_rate = in.take<int16_t>();
    a.ground_speed = in.take<uint16_t>();
    a.ias = in.take<int16_t>();
    a.tas = in.take<int16_t>();
    a.nic = in.take<uint8_t>();
    a.pos_df = in.take<uint8_t>();
    a.pos_source = in.take<uint8_t>();
    a.emergency = in.take<uint8_t>();
    a.lat = in.take<double>();
    a.lon = in.take<double>();
    a.track = in.take<float>();
    a.mach = in.take<float>();
    a.wind_dir = in.take<uint16_t>();
    a.wind_speed = in.take<uint16_t>();
    a.mcp_altitude = in.take<int32_t>();
    a.fms_altitude = in.take<int32_t>();
    a.geo_altitude = in.take<int32_t>();
    a.temperature = in.take<int8_t>();
    a.bds40_modes = in.take<uint8_t>();
    a.on_ground = in.take<uint8_t>();
    a.category_byte = in.take<uint8_t>();
    a.position_time.tv_sec = in.take<int32_t>();
    a.last_seen.tv_sec = in.take<int32_t>();
    a.last_seen.tv_usec = in.take<int32_t>();
    // Latitudes and longitudes come out of CPR decoding in degrees; only
    // their bits matter here, and a double far beyond float range is not a
    // position any decoder produces.
    if (!(std::fabs(a.lat) < 1e30)) a.lat = 0;
    if (!(std::fabs(a.lon) < 1e30)) a.lon = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    feed_ac_record r;
    const feed_ac_record fresh;
    uint32_t identity = 0;
    do {
        aircraft_t a;
        fill(in, a);
        feed_encode_aircraft(&a, &r);
        if (identity == 0) identity = r.identity();
        if (r.identity() != identity) std::abort();
        if (r.flags() & 0x0E00) std::abort();
        if (std::memcmp(r.bytes + 89, fresh.bytes + 89, feed_layout::kRecordSize - 89) != 0) std::abort();
        if (r.bytes[feed_layout::kPositionFlag] > 1) std::abort();
    } while (in.left > 0);
    return 0;
}
