/*
 * Checks the SBS-1 packet encoder against independent definitions: the table CRC against a bitwise
 * CRC-16/XMODEM, and sbs1_build_packet against a local unstuffing routine. A packet is header,
 * type, payload, DLE ETX, then a CRC over type and payload, high byte first. Any DLE byte in the
 * payload or the CRC is doubled. Most cases unstuff and compare fields rather than match whole
 * byte strings; one case has a fixed expected packet. sbs1_encode_packet must give the same bytes
 * as building from the record's type and payload.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pipeline/modes_message.h"
#include "pipeline/sbs1_packet.h"

namespace {

std::vector<uint8_t> from_hex(const std::string& h) {
    std::vector<uint8_t> v;
    // Reads two hex digits per byte. A trailing odd digit is dropped, because i + 1 must still be
    // inside the string.
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

std::string to_hex(const uint8_t* p, int n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        // High nibble first, in upper case, to match the expected strings.
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Removes the framing and the doubling, as a receiver would.
std::vector<uint8_t> unstuff_body(const uint8_t* p, int n) {
    std::vector<uint8_t> v;
    // Starts after the two header bytes and the type. A doubled DLE keeps one copy, and a lone
    // DLE, like the one before ETX, stays as is. The result is payload, DLE, ETX and the two CRC
    // bytes.
    for (int i = 3; i < n; ++i) {
        if (p[i] == kSbs1Dle && i + 1 < n && p[i + 1] == kSbs1Dle) ++i;
        v.push_back(p[i]);
    }
    return v;
}

}  // namespace

TEST(Crc16Xmodem, KnownCheckValue) {
    const std::string s = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // Both the table and the bitwise routine must give 0x31C3 for these nine digits from a zero
    // start.
    EXPECT_EQ(crc16_xmodem(0, p, s.size()), 0x31C3);
    EXPECT_EQ(crc16_xmodem_bitwise(0, p, s.size()), 0x31C3);
}

TEST(Crc16Xmodem, TableMatchesBitwiseDefinition) {
    // A fixed seed makes the 200 cases the same on every run. Lengths 0 to 63 include the empty
    // buffer, and the random init checks chaining from an earlier CRC.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> buf(rng() % 64);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        uint16_t init = static_cast<uint16_t>(rng());
        ASSERT_EQ(crc16_xmodem(init, buf.data(), buf.size()), crc16_xmodem_bitwise(init, buf.data(), buf.size()));
    }
}

TEST(Sbs1BuildPacket, FramesDataPacketsAndDoublesDle) {
    struct Case {
        const char* legend;
        uint8_t type;
        std::string payload_hex;
        std::string expected_hex;  // empty: only the structural checks
    } cases[] = {
        // 8D4840D6202CC371C32CE0576098 at ts_nsec 123456789: 2469135 ticks of 50 ns.
        {"extended squitter at ts_nsec 123456789", 1, "000F AD 25 8D4840D6202CC371C32CE0576098",
         "100201000FAD258D4840D6202CC371C32CE057609810035AE5"},
        {"short frame without DLE anywhere", 7, "00010203 5D4840D6202CC3", ""},
        {"DLE inside the payload", 5, "1010101010", ""},
        {"empty payload", 7, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string ph;
        for (char ch : c.payload_hex)
            if (ch != ' ') ph += ch;
        auto payload = from_hex(ph);
        uint8_t out[kSbs1MaxFramed];
        int n = sbs1_build_packet(c.type, payload.data(), static_cast<int>(payload.size()), out);
        // Only the first case has a full expected packet; the rest are checked by structure alone.
        if (!c.expected_hex.empty()) {
            EXPECT_EQ(to_hex(out, n), c.expected_hex);
        }
        // Seven bytes is the least a packet can be: three header bytes, DLE ETX and two CRC bytes
        // around an empty payload.
        ASSERT_GE(n, 7);
        EXPECT_EQ(out[0], 0x10);
        EXPECT_EQ(out[1], 0x02);
        EXPECT_EQ(out[2], c.type);
        // Body: payload, DLE ETX, two CRC bytes, all unstuffed.
        auto body = unstuff_body(out, n);
        ASSERT_EQ(body.size(), payload.size() + 4);
        EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + payload.size()), payload);
        EXPECT_EQ(body[payload.size()], 0x10);
        EXPECT_EQ(body[payload.size() + 1], 0x03);
        // The CRC is recomputed bitwise over type then payload, and must follow ETX high byte
        // first.
        std::vector<uint8_t> crc_input{c.type};
        crc_input.insert(crc_input.end(), payload.begin(), payload.end());
        uint16_t crc = crc16_xmodem_bitwise(0, crc_input.data(), crc_input.size());
        EXPECT_EQ(body[payload.size() + 2], crc >> 8);
        EXPECT_EQ(body[payload.size() + 3], crc & 0xFF);
    }
}

TEST(Sbs1BuildPacket, ShortFrameWithoutDleIsEighteenBytes) {
    // Type 7, an 11-byte payload; pick one whose CRC holds no DLE either.
    uint8_t payload[11] = {0, 1, 2, 3, 0x5D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3};
    // Tries last-byte values until neither payload nor CRC holds 0x10, so nothing is doubled: 3 +
    // 11 + 2 + 2 = 18.
    for (int v = 0; v < 256; ++v) {
        payload[10] = static_cast<uint8_t>(v);
        if (v == 0x10) continue;
        uint8_t t = 7;
        uint16_t crc = crc16_xmodem(crc16_xmodem(0, &t, 1), payload, 11);
        if ((crc >> 8) == 0x10 || (crc & 0xFF) == 0x10) continue;
        uint8_t out[kSbs1MaxFramed];
        EXPECT_EQ(sbs1_build_packet(7, payload, 11, out), 18);
        return;
    }
    FAIL() << "no payload without DLE in its CRC";
}

TEST(Sbs1BuildPacket, CrcBytesEqualToDleAreDoubled) {
    // Search for payloads whose CRC high or low byte is DLE and check both.
    bool seen_high = false, seen_low = false;
    uint8_t payload[2] = {0, 0};
    // Walks the two-byte payloads with no DLE byte, stopping once one CRC with a DLE high byte and
    // one with a DLE low byte have both been checked.
    for (int v = 0; v < 65536 && !(seen_high && seen_low); ++v) {
        payload[0] = static_cast<uint8_t>(v >> 8);
        payload[1] = static_cast<uint8_t>(v);
        if (payload[0] == 0x10 || payload[1] == 0x10) continue;
        uint8_t t = 1;
        uint16_t crc = crc16_xmodem(crc16_xmodem(0, &t, 1), payload, 2);
        bool hi = (crc >> 8) == 0x10, lo = (crc & 0xFF) == 0x10;
        // Skips payloads that add nothing new; only the first high-byte and first low-byte DLE
        // cases are built.
        if (!(hi && !seen_high) && !(lo && !seen_low)) continue;
        uint8_t out[kSbs1MaxFramed];
        int n = sbs1_build_packet(1, payload, 2, out);
        // A 2-byte payload gives 3 + 2 + 2 + 2 = 9 bytes, plus one for each CRC byte equal to DLE.
        EXPECT_EQ(n, 9 + (hi ? 1 : 0) + (lo ? 1 : 0));
        auto body = unstuff_body(out, n);
        ASSERT_EQ(body.size(), 6u);
        // Once undoubled, the two CRC bytes must read back as the computed value.
        EXPECT_EQ((body[4] << 8) | body[5], crc);
        seen_high |= hi;
        seen_low |= lo;
    }
    EXPECT_TRUE(seen_high && seen_low);
}

TEST(Sbs1BuildPacket, OverlongPayloadIsCutToTheLimit) {
    // 300 DLE bytes would double to 600. The builder must cut the payload to fit kSbs1MaxFramed,
    // leaving 204 unstuffed bytes: 200 payload bytes plus DLE, ETX and two CRC bytes.
    std::vector<uint8_t> payload(300, 0x10);
    std::vector<uint8_t> out(kSbs1MaxFramed);
    int n = sbs1_build_packet(1, payload.data(), 300, out.data());
    EXPECT_LE(n, kSbs1MaxFramed);
    EXPECT_EQ(unstuff_body(out.data(), n).size(), 204u);
}

TEST(Sbs1EncodePacket, FramesTheRecordsPacket) {
    sbs1_msg_t m;
    // The record holds its payload undoubled, including one 0x10. Equal output below therefore
    // shows that encode doubles DLE the way build does.
    const uint8_t payload[] = {0x00, 0x10, 0xAD, 0x25, 0x8D, 0x48, 0x40};
    m.packet[0] = 0x10;
    m.packet[1] = 0x02;
    m.packet[2] = 7;
    std::copy(payload, payload + sizeof payload, m.packet + 3);
    m.payload_len = sizeof payload;
    m.packet_len = static_cast<uint8_t>(3 + sizeof payload);
    uint8_t a[kSbs1MaxFramed], b[kSbs1MaxFramed];
    const int n = sbs1_encode_packet(&m, a);
    ASSERT_EQ(n, sbs1_build_packet(7, payload, sizeof payload, b));
    EXPECT_EQ(std::vector<uint8_t>(a, a + n), std::vector<uint8_t>(b, b + n));
    m.payload_len = 250;  // a damaged length never reads past the packet
    EXPECT_LE(sbs1_encode_packet(&m, a), kSbs1MaxFramed);
}
