/*
 * Table tests of the TSIP framer, the NMEA and UBX scanner and both checksum checks. The framer is
 * fed one byte at a time; when feed returns true the finished packet is read from its buffer,
 * without the leading DLE or the closing DLE ETX. The scanner's feed returns kSentence or kFrame
 * for the byte that completes one, and then line() or frame() gives it. frame_tsip and scan
 * collect these results, so each row compares a whole stream against the list it should produce.
 * Checksums are checked on known frames and on single-bit mutations.
 */
#include "service/gps_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gps_bytes.h"

namespace {

using gps_bytes::bytes;

// Every packet the framer completes, each without its closing DLE.
std::vector<bytes> frame_tsip(const bytes& stream, tsip_framer_t& f) {
    // The packet is copied as soon as feed returns true, before the next byte is fed.
    std::vector<bytes> out;
    for (uint8_t b : stream)
        if (f.feed(b)) out.emplace_back(f.packet, f.packet + f.length());
    return out;
}

TEST(TsipFramer, Table) {
    struct row_t {
        const char* legend;
        bytes stream;
        std::vector<bytes> packets;
    };
    // Leading garbage row: the first 6D 40 is lost because the framer starts hunting and only
    // resyncs after the DLE ETX that ends it.
    const row_t rows[] = {
        {"one packet", {0x10, 0x6D, 0x40, 0x10, 0x03}, {{0x6D, 0x40}}},
        {"two packets back to back", {0x10, 0x6D, 0x40, 0x10, 0x03, 0x10, 0x47, 0x00, 0x10, 0x03},
         {{0x6D, 0x40}, {0x47, 0x00}}},
        {"escaped DLE inside", {0x10, 0x47, 0x10, 0x10, 0x03, 0x10, 0x03}, {{0x47, 0x10, 0x03}}},
        {"escaped DLE at the end", {0x10, 0x47, 0x10, 0x10, 0x10, 0x03}, {{0x47, 0x10}}},
        {"leading garbage, then resync on DLE ETX", {0x41, 0x42, 0x10, 0x6D, 0x40, 0x10, 0x03, 0x10, 0x6D, 0x50, 0x10, 0x03},
         {{0x6D, 0x50}}},
        {"DLE ETX right after DLE is no packet", {0x10, 0x03, 0x10, 0x6D, 0x60, 0x10, 0x03}, {}},
        {"DLE DLE after a packet goes hunting", {0x10, 0x10, 0x10, 0x03, 0x10, 0x6D, 0x70, 0x10, 0x03},
         {{0x6D, 0x70}}},
        {"truncated packet never completes", {0x10, 0x8F, 0xAB, 0x01, 0x02}, {}},
        {"stuffed request of the client", bytes(kTsipPpsRequest, kTsipPpsRequest + 5), {{0x8E, 0x4A}}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        tsip_framer_t f;
        EXPECT_EQ(frame_tsip(r.stream, f), r.packets);
    }
}

TEST(TsipFramer, PacketsOf200BytesAreDroppedAndTheNextOneIsFramed) {
    for (size_t body : {197u, 198u, 199u, 250u}) {
        SCOPED_TRACE(body);
        bytes id_and_data(body + 1, 0x55);
        id_and_data[0] = 0x47;
        bytes stream = gps_bytes::join({gps_bytes::tsip(id_and_data), gps_bytes::tsip({0x6D, 0x80})});
        tsip_framer_t f;
        auto packets = frame_tsip(stream, f);
        // id + body + the closing DLE must stay below 200 bytes.
        const bool fits = body + 2 < 200;
        ASSERT_EQ(packets.size(), fits ? 2u : 1u);
        if (fits) {
            EXPECT_EQ(packets[0].size(), body + 1);
        }
        EXPECT_EQ(packets.back(), (bytes{0x6D, 0x80}));
    }
}

TEST(TsipFramer, ResetStartsBetweenPackets) {
    tsip_framer_t f;
    for (uint8_t b : bytes{0x10, 0x8F, 0xAB, 0x10}) f.feed(b);
    f.reset();
    // Reset clears the state, the index, the previous byte and the buffered bytes, so the next DLE
    // starts a fresh packet.
    EXPECT_EQ(f.state, tsip_framer_t::kBetween);
    EXPECT_EQ(f.index, 0);
    EXPECT_EQ(f.previous, 0);
    EXPECT_EQ(f.packet[1], 0);
    EXPECT_EQ(frame_tsip({0x10, 0x6D, 0x40, 0x10, 0x03}, f), (std::vector<bytes>{{0x6D, 0x40}}));
}

struct scanned_t {
    std::vector<std::string> sentences;
    std::vector<bytes> frames;  // whole frames, B5 62 to CK_B
};

scanned_t scan(const bytes& stream, nmea_ubx_scanner_t& s) {
    scanned_t out;
    for (uint8_t b : stream) {
        switch (s.feed(b)) {
        case nmea_ubx_scanner_t::kSentence:
            out.sentences.emplace_back(s.line(), static_cast<size_t>(s.line_length()));
            break;
        case nmea_ubx_scanner_t::kFrame:
            // A frame's length is 6 header bytes, the payload and 2 checksum bytes.
            out.frames.emplace_back(s.frame(), s.frame() + 8 + s.payload_length());
            break;
        default:
            break;
        }
    }
    return out;
}

TEST(NmeaUbxScanner, Table) {
    using gps_bytes::of;
    const bytes cfg_rate_poll{0xB5, 0x62, 0x06, 0x08, 0x00, 0x00, 0x0E, 0x30};
    const bytes timegps = gps_bytes::ubx(0x01, 0x20, bytes(16, 0x07));
    struct row_t {
        const char* legend;
        bytes stream;
        std::vector<std::string> sentences;
        std::vector<bytes> frames;
    };
    const std::string long_body(126, 'A');
    // Oversized row: length F9 01 is 505 bytes, one more than the 504 that fit, so 505 payload and
    // 2 checksum bytes are consumed unseen before $D. In the length rows, "$" plus 125 characters
    // makes 126, which passes.
    const row_t rows[] = {
        {"one sentence, CR dropped", of("$GPGLL,1*00\r\n"), {"$GPGLL,1*00"}, {}},
        {"garbage before the dollar", of("xx\x01$A*00\n"), {"$A*00"}, {}},
        {"a dollar restarts the line", of("$GPG$GPZDA*00\n"), {"$GPZDA*00"}, {}},
        {"line without a newline", of("$GPZDA*00"), {}, {}},
        {"126 characters pass", of("$" + std::string(125, 'A') + "\n"), {"$" + std::string(125, 'A')}, {}},
        {"127 characters are dropped", of("$" + long_body + "\n$B\n"), {"$B"}, {}},
        {"zero-length frame", cfg_rate_poll, {}, {cfg_rate_poll}},
        {"frame between sentences", gps_bytes::join({of("$A\n"), timegps, of("$B\n")}), {"$A", "$B"}, {timegps}},
        {"B5 not followed by 62 eats the next byte", gps_bytes::join({{0xB5}, of("$A\n$B\n")}), {"$B"}, {}},
        {"B5 B5 62 is no frame start", gps_bytes::join({{0xB5, 0xB5, 0x62}, of("$C\n")}), {"$C"}, {}},
        {"oversized frame is skipped by its length",
         gps_bytes::join({{0xB5, 0x62, 0x01, 0x02, 0xF9, 0x01}, bytes(505 + 2, '\n'), of("$D\n")}), {"$D"}, {}},
        {"truncated frame yields nothing", bytes(timegps.begin(), timegps.end() - 1), {}, {}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        nmea_ubx_scanner_t s;
        scanned_t got = scan(r.stream, s);
        EXPECT_EQ(got.sentences, r.sentences);
        EXPECT_EQ(got.frames, r.frames);
    }
}

TEST(NmeaUbxScanner, LargestFrameFitsItsBuffer) {
    // A 504-byte payload, the largest the frame buffer holds, is kept whole and its checksum
    // verifies in place.
    const bytes frame = gps_bytes::ubx(0x01, 0x30, bytes(504, 0xA5));
    nmea_ubx_scanner_t s;
    scanned_t got = scan(frame, s);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0], frame);
    EXPECT_TRUE(ubx_checksum_ok(s.frame(), s.payload_length()));
}

TEST(NmeaUbxScanner, AnImpossibleStateThrowsThePlainString) {
    nmea_ubx_scanner_t s;
    // 42 is no state the scanner defines, so the next byte must throw.
    s.state = 42;
    try {
        s.feed('$');
        FAIL() << "no exception";
    } catch (const char* what) {
        EXPECT_STREQ(what, "[ubx][e]Unknown state!");
    }
}

TEST(NmeaChecksum, Table) {
    struct row_t {
        const char* legend;
        std::string line;
        bool ok;
    };
    // Only upper-case hex digits are accepted after the star, and a line needs at least "$", "*"
    // and two digits.
    const row_t rows[] = {
        {"GGA", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", true},
        {"GLL", "$GPGLL,4916.45,N,12311.12,W,225444,A,*1D", true},
        {"lower-case digits", "$GPGLL,4916.45,N,12311.12,W,225444,A,*1d", false},
        // 0x6A written as "4a" must not pass as 4 * 16 + ('a' - 55).
        {"lower case that would alias", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*4a", false},
        {"wrong checksum", "$GPGLL,4916.45,N,12311.12,W,225444,A,*1E", false},
        {"flipped character", "$GPGLL,4916.46,N,12311.12,W,225444,A,*1D", false},
        {"no star", "$GPGLL,4916.45,N,12311.12,W,225444,A,1D", false},
        {"star too early", "$GPGLL*1D0", false},
        {"empty body", "$*00", true},
        {"too short", "$*0", false},
        {"non-hex digit", "$A*4G", false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(nmea_checksum_ok(r.line.c_str(), static_cast<int>(r.line.size())), r.ok);
    }
}

TEST(UbxChecksum, KnownFramesAndMutations) {
    const bytes cfg_rate_poll{0xB5, 0x62, 0x06, 0x08, 0x00, 0x00, 0x0E, 0x30};
    const bytes mon_ver_poll{0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
    EXPECT_TRUE(ubx_checksum_ok(cfg_rate_poll.data(), 0));
    EXPECT_TRUE(ubx_checksum_ok(mon_ver_poll.data(), 0));
    bytes frame = gps_bytes::ubx(0x01, 0x06, bytes(52, 0x33));
    ASSERT_TRUE(ubx_checksum_ok(frame.data(), 52));
    // Each single-bit flip from the class byte through CK_B must fail. The sync bytes at 0 and 1
    // are outside the checksum and are not flipped.
    for (size_t i = 2; i < frame.size(); ++i) {
        SCOPED_TRACE(i);
        bytes bad = frame;
        bad[i] ^= 0x01;
        EXPECT_FALSE(ubx_checksum_ok(bad.data(), 52));
    }
}

}  // namespace
