// The generator must be right on its own, since the decoder is judged by it.
#include <gtest/gtest.h>

#include <cmath>

#include "trafficgen/trafficgen.h"

using namespace trafficgen;

namespace {
std::vector<uint8_t> hex(const char* s) {
    std::vector<uint8_t> v;
    // Reads two hex digits per byte; an odd trailing digit is dropped.
    for (; s[0] && s[1]; s += 2) v.push_back(uint8_t(std::stoul(std::string(s, 2), nullptr, 16)));
    return v;
}

// Textbook global airborne decode of an even/odd pair.
void global_decode(uint32_t elat, uint32_t elon, uint32_t olat, uint32_t olon, int latest_odd, double* lat,
                   double* lon) {
    auto mod = [](double x, double m) { return x - m * std::floor(x / m); };
    // j is the latitude zone index common to both encodings; mod keeps zone indices non-negative.
    double j = std::floor((59.0 * elat - 60.0 * olat) / 131072.0 + 0.5);
    double late = 6.0 * (mod(j, 60) + elat / 131072.0);
    double lato = (360.0 / 59) * (mod(j, 59) + olat / 131072.0);
    // Results of 270° or more are folded into southern latitudes.
    if (late >= 270) late -= 360;
    if (lato >= 270) lato -= 360;
    *lat = latest_odd ? lato : late;
    int nl = cpr_nl(*lat);
    // Zones come from the decoded latitude, one fewer when the newer message is odd and never
    // fewer than one.
    int ni = std::max(nl - latest_odd, 1);
    double m = std::floor((elon * (nl - 1.0) - olon * double(nl)) / 131072.0 + 0.5);
    *lon = (360.0 / ni) * (mod(m, ni) + (latest_odd ? olon : elon) / 131072.0);
    if (*lon > 180) *lon -= 360;
}
}  // namespace

TEST(TrafficGen, ParityOfKnownFramesIsZero) {
    // Both frames end in their own parity, so the CRC over all 14 bytes must be zero.
    for (const char* f : {"8D4840D6202CC371C32CE0576098", "8D40621D58C382D690C8AC2863A7"}) {
        auto b = hex(f);
        EXPECT_EQ(modes_parity(b.data(), b.size()), 0u) << f;
    }
}

TEST(TrafficGen, FieldEncoders) {
    EXPECT_EQ(encode_ac12(38000), 0xC38u);
    // DF4 AC13 for 38000 ft: the 12-bit form with the M bit (0) inserted.
    EXPECT_EQ(encode_ac13(38000), 0x1838u);
    // Squawk 7700: A=7, B=7, C=0, D=0.
    EXPECT_EQ(encode_id13(07700), (1u << 11) | (1u << 9) | (1u << 7) | (1u << 5) | (1u << 3) | (1u << 1));
    EXPECT_EQ(cpr_nl(0.0), 59);
    EXPECT_EQ(cpr_nl(52.0), 36);
    // 88° takes the polar branch.
    EXPECT_EQ(cpr_nl(88.0), 1);
}

TEST(TrafficGen, CprRoundTrip) {
    // Points lie north, south, east, west and near the equator; both encodings use the same
    // position, so the decode must land within 0.0002°.
    const double points[][2] = {{52.2572, 3.9194}, {-33.9, 151.2}, {0.5, -0.5}, {60.1, 31.3}, {37.6, -122.4}};
    for (const auto& p : points) {
        uint32_t el, eo, ol, oo;
        encode_cpr_airborne(p[0], p[1], 0, &el, &eo);
        encode_cpr_airborne(p[0], p[1], 1, &ol, &oo);
        double lat, lon;
        global_decode(el, eo, ol, oo, 1, &lat, &lon);
        EXPECT_NEAR(lat, p[0], 0.0002) << p[0];
        EXPECT_NEAR(lon, p[1], 0.0002) << p[1];
    }
}

TEST(TrafficGen, FramesCarryValidParity) {
    auto fleet = make_fleet(20, 7, 52, 5, 100);
    Simulator sim(fleet, 7);
    std::vector<Frame> frames;
    sim.step(10.0, frames);
    // About 6.2 frames per aircraft per second over 10 s gives around 1240 frames.
    EXPECT_GT(frames.size(), 20u * 50);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_LE(frames[i - 1].ticks, frames[i].ticks);
    for (const auto& f : frames) {
        unsigned df = f.bytes[0] >> 3;
        // Body CRC XORed with the sent parity: zero for DF17 and DF11, the aircraft address for
        // DF4 and DF5.
        uint32_t p = modes_parity(f.bytes, f.len - 3u) ^
                     (uint32_t(f.bytes[f.len - 3]) << 16 | uint32_t(f.bytes[f.len - 2]) << 8 | f.bytes[f.len - 1]);
        if (df == 17 || df == 11) {
            EXPECT_EQ(p, 0u);
        } else {
            // DF4/DF5 parity is overlaid with the address.
            bool known = false;
            for (const auto& a : fleet) known |= (p == a.icao);
            EXPECT_TRUE(known);
        }
    }
}

TEST(TrafficGen, WireForms) {
    Frame f;
    f.len = 7;
    f.bytes[0] = 0x5D;
    f.bytes[1] = 0x1a;
    f.ticks = 0x1a0000000001ULL;
    f.signal = 0x1a;
    std::string b = beast_encode(f);
    // 0x1a '2', counter (first byte doubled), signal doubled, payload with 0x1a doubled
    EXPECT_EQ(b.size(), 2u + 6 + 1 + 7 + 3);
    EXPECT_EQ(b.substr(0, 4), std::string("\x1a\x32\x1a\x1a", 4));
    EXPECT_EQ(avr_encode(f), "*5D1A0000000000;\n");
    EXPECT_EQ(avr_mlat_encode(f), "@1A00000000015D1A0000000000;\n");
}
