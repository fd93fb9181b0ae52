// MLAT payloads byte for byte: the registration, seen-list words, the
// time-reference lists, the readers of what the server sends (with hostile
// lengths) and the data packet's entries, restarts and size bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "service/mlat_messages.h"
#include "service/wire_hex.h"

using namespace mlat;
using wire_hex::hex;
using wire_hex::to_hex;

namespace {

// Copies the payload from its start for `length()` bytes, so comparisons see the payload alone and
// not the message header.
std::vector<uint8_t> payload_of(const service_msg_t& m) { return {m.payload(), m.payload() + m.length()}; }

// A received message straight from the wire layout.
service_msg_t received(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload) {
    service_msg_t m;
    // The whole framed bytes, header included, go into the buffer, so the readers see exactly what
    // the wire layout gives, including lengths that disagree with what the payload claims.
    const std::vector<uint8_t> f = wire_hex::frame(type, subtype, payload);
    std::memcpy(m.data, f.data(), f.size());
    return m;
}

// The float's bytes, low byte first; the double is first narrowed to float, so latitude and
// longitude are compared at float precision.
std::vector<uint8_t> f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b >> 16),
            static_cast<uint8_t>(b >> 24)};
}

// A zero-filled field of `size` bytes holding at most `size - 1` characters, so its last byte is
// always zero: 40 'A' in 32 bytes give 31 'A' and a zero.
std::vector<uint8_t> text_field(const std::string& s, size_t size) {
    std::vector<uint8_t> v(size, 0);
    std::memcpy(v.data(), s.data(), std::min(s.size(), size - 1));
    return v;
}

}  // namespace

// The payload is 4+4+4+4+32+20+4 = 72 bytes: latitude and longitude as floats, altitude as a
// 32-bit integer, four zero bytes, alias, hardware address, then the volunteer flag, a constant 1,
// the time-sync flag and a zero.
TEST(MlatRegistration, PayloadFields) {
    struct row_t {
        const char* legend;
        registration_t r;
        int32_t altitude;
        std::string alias, hwaddr;
        uint8_t volunteer, timesync;
    };
    const std::string long_alias(40, 'A');
    std::vector<row_t> rows;
    {
        registration_t r;
        r.lat = 51.07;
        r.lon = -114.1;
        r.altitude = 1045.9;
        r.alias = "CYYC";
        r.hwaddr = "02:00:00:00:00:01";
        // 1045.9 is expected as 1045 and -12.7 as -12, so the altitude is cut toward zero, not
        // rounded or floored.
        rows.push_back({"GPS position, truncated altitude", r, 1045, "CYYC", "02:00:00:00:00:01", 0, 0});
    }
    {
        registration_t r;
        r.lat = -33.9;
        r.lon = 151.2;
        r.altitude = -12.7;
        r.alias = long_alias.c_str();
        r.volunteer = true;
        r.force_timesync = true;
        rows.push_back({"negative altitude, alias cut to 31, both flags", r, -12, std::string(31, 'A'), "", 1, 1});
    }
    {
        registration_t r;
        // A NaN altitude is written as 0.
        r.altitude = NAN;
        rows.push_back({"altitude not a number", r, 0, "", "", 0, 0});
    }
    {
        registration_t r;
        // 1e12 is expected as 2147483647, the largest 32-bit value, so an altitude out of range is
        // held at the bound rather than wrapped.
        r.altitude = 1e12;
        rows.push_back({"altitude beyond 32 bits", r, 2147483647, "", "", 0, 0});
    }
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.legend);
        service_msg_t m;
        build_registration(m, row.r);
        EXPECT_EQ(m.type(), 0x43);
        EXPECT_EQ(m.subtype(), 11);
        std::vector<uint8_t> want = f32(static_cast<float>(row.r.lat));
        for (uint8_t b : f32(static_cast<float>(row.r.lon))) want.push_back(b);
        // The altitude's two's complement bits, low byte first: -12 gives F4 FF FF FF.
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(static_cast<uint32_t>(row.altitude) >> (8 * i)));
        for (int i = 0; i < 4; ++i) want.push_back(0);
        for (uint8_t b : text_field(row.alias, 32)) want.push_back(b);
        for (uint8_t b : text_field(row.hwaddr, 20)) want.push_back(b);
        want.push_back(row.volunteer);
        want.push_back(1);
        want.push_back(row.timesync);
        want.push_back(0);
        ASSERT_EQ(want.size(), 72u);
        EXPECT_EQ(to_hex(payload_of(m)), to_hex(want));
    }
}

// The word's low 24 bits are the address; with a recent position the top bit is set and the NIC's
// low four bits go into bits 24-27 (NIC 8 gives 0x88, 0x1B gives 0x8B); without one the NIC is
// ignored.
TEST(MlatSeenList, EntryWords) {
    struct row_t {
        const char* legend;
        uint32_t address;
        bool recent;
        uint8_t nic;
        uint32_t word;
    };
    for (const row_t& r : std::vector<row_t>{
             {"no recent position: the address alone", 0x4840D6, false, 9, 0x004840D6},
             {"recent position, NIC 8", 0x4840D6, true, 8, 0x884840D6},
             {"NIC above 15 keeps its low bits", 0x000001, true, 0x1B, 0x8B000001},
             {"recent with NIC 0", 0xABCDEF, true, 0, 0x80ABCDEF},
         }) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(seen_entry(r.address, r.recent, r.nic), r.word);
    }
}

TEST(MlatTimeRefs, CandidateAndVolunteerLists) {
    // 43 records of 32 bytes each, every byte a different value, so any shift or reordering in the
    // copy shows.
    std::vector<uint8_t> records(43 * 32);
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i);
    service_msg_t m;
    build_time_ref_candidates(m, records.data(), 2);
    EXPECT_EQ(m.type(), 0x4A);
    EXPECT_EQ(m.subtype(), 1);
    // The candidate payload is the first `count * 32` record bytes copied as they are: 2 records
    // give 64 bytes, 43 give 1376.
    EXPECT_EQ(payload_of(m), std::vector<uint8_t>(records.begin(), records.begin() + 64));
    build_time_ref_candidates(m, records.data(), 43);
    EXPECT_EQ(m.length(), 43 * 32);

    const uint32_t addresses[] = {0x000102, 0xA0B0C0};
    build_time_ref_volunteer(m, addresses, 2);
    EXPECT_EQ(m.subtype(), 0);
    // A 32-bit count, then each address as a 32-bit word, low byte first with a zero top byte:
    // 0xA0B0C0 gives C0 B0 A0 00; an empty list is the count alone.
    EXPECT_EQ(to_hex(payload_of(m)), "02 00 00 00 02 01 00 00 C0 B0 A0 00");
    build_time_ref_volunteer(m, nullptr, 0);
    EXPECT_EQ(to_hex(payload_of(m)), "00 00 00 00");
}

TEST(MlatReaders, SessionTimestampErrorAndRequests) {
    uint32_t id = 0;
    bool service = false;
    // The session id is read low byte first; subtype 1 sets `service`, 6 clears it, bytes past the
    // id are accepted, and fewer than four bytes or a type other than 5 are refused.
    EXPECT_TRUE(read_mlat_session(received(5, 1, hex("EF BE AD DE")), &id, &service));
    EXPECT_EQ(id, 0xDEADBEEFu);
    EXPECT_TRUE(service);
    EXPECT_TRUE(read_mlat_session(received(5, 6, hex("01 00 00 00 FF")), &id, &service));
    EXPECT_EQ(id, 1u);
    EXPECT_FALSE(service);
    EXPECT_FALSE(read_mlat_session(received(5, 1, hex("01 02 03")), &id, &service)) << "3 bytes";
    EXPECT_FALSE(read_mlat_session(received(0, 1, hex("01 02 03 04")), &id, &service)) << "a status";

    int32_t seconds = 0;
    // A signed 32-bit value, low byte first: F6 FF FF FF is -10; three bytes are refused.
    EXPECT_TRUE(read_timestamp_error(received(0x48, 0, hex("F6 FF FF FF")), &seconds));
    EXPECT_EQ(seconds, -10);
    EXPECT_FALSE(read_timestamp_error(received(0x48, 0, hex("F6 FF FF")), &seconds));

    struct row_t {
        const char* legend;
        size_t length;
        unsigned count;
    };
    for (const row_t& r : std::vector<row_t>{
             {"empty", 0, 0}, {"a partial word", 7, 1}, {"350 words", 1400, 350}, {"one word", 4, 1}}) {
        SCOPED_TRACE(r.legend);
        std::vector<uint8_t> p(r.length);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
        service_msg_t m = received(0x40, 9, p);
        EXPECT_EQ(request_count(m), r.count);
        if (r.count) {
            EXPECT_EQ(request_address(m, 0), 0x03020100u);
        }
    }
    // A message of type 0x41 counts no requests, whatever its payload.
    EXPECT_EQ(request_count(received(0x41, 0, hex("01 00 00 00"))), 0u);
}

TEST(MlatReaders, AcceptedListCountIsCutToThePayload) {
    struct row_t {
        const char* legend;
        uint8_t subtype;
        std::string payload;
        bool ok;
        uint32_t count;
    };
    // The claimed count is cut to the whole words after it: five claimed with two words gives 2,
    // 0xFFFFFFFF with five bytes gives 1; a payload under four bytes or a subtype other than 3
    // fails.
    for (const row_t& r : std::vector<row_t>{
             {"two of two", 3, "02 00 00 00 01 00 00 00 02 00 00 00", true, 2},
             {"claims five, holds two", 3, "05 00 00 00 01 00 00 00 02 00 00 00", true, 2},
             {"claims four billion, holds one", 3, "FF FF FF FF 01 00 00 00 02", true, 1},
             {"count zero", 3, "00 00 00 00 01 00 00 00", true, 0},
             {"no count", 3, "01 00 00", false, 0},
             {"another sub-type", 1, "01 00 00 00 01 00 00 00", false, 0},
         }) {
        SCOPED_TRACE(r.legend);
        // Starts at 99 so that a reader which leaves the count unset fails the "count zero" row.
        uint32_t count = 99;
        EXPECT_EQ(read_accepted(received(0x4A, r.subtype, hex(r.payload)), &count), r.ok);
        if (r.ok) {
            EXPECT_EQ(count, r.count);
        }
    }
}

TEST(MlatReaders, TemporaryServer) {
    // The host fills a 128-byte zero-padded field; then the port at 128-129 low byte first, the
    // TCP flag at 130, a zero at 131 and the validity at 132-135; under 136 bytes only the host is
    // written.
    auto payload = [](const std::string& host, uint16_t port, uint8_t tcp, uint32_t validity, size_t size = 136) {
        std::vector<uint8_t> p(size, 0);
        std::memcpy(p.data(), host.data(), std::min(host.size(), p.size()));
        if (size >= 136) {
            p[128] = static_cast<uint8_t>(port);
            p[129] = static_cast<uint8_t>(port >> 8);
            p[130] = tcp;
            for (int i = 0; i < 4; ++i) p[132 + i] = static_cast<uint8_t>(validity >> (8 * i));
        }
        return p;
    };
    struct row_t {
        const char* legend;
        std::vector<uint8_t> p;
        bool ok;
    };
    // Refused: fewer than 136 bytes, port 0, an empty host, validity 0, or 128 host bytes with no
    // zero among them; 127 characters and their terminator fit, and longer payloads pass.
    for (const row_t& r : std::vector<row_t>{
             {"TCP server", payload("mlat2.example", 31090, 1, 60), true},
             {"longer payload", payload("mlat2.example", 31090, 0, 60, 140), true},
             {"135 bytes", payload("mlat2.example", 31090, 1, 60, 135), false},
             {"port 0", payload("mlat2.example", 0, 1, 60), false},
             {"empty host", payload("", 31090, 1, 60), false},
             {"validity 0", payload("mlat2.example", 31090, 1, 0), false},
             {"host not terminated within 128 bytes", payload(std::string(128, 'h'), 31090, 1, 60), false},
             {"host of 127 characters", payload(std::string(127, 'h'), 31090, 1, 60), true},
         }) {
        SCOPED_TRACE(r.legend);
        temp_server_t t;
        EXPECT_EQ(read_temp_server(received(0x4B, 0, r.p), &t), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(t.port, 31090);
        EXPECT_EQ(t.validity, 60u);
        EXPECT_EQ(t.tcp, r.p[130] != 0);
        // The expected host runs up to the first zero of the payload, as a C string.
        EXPECT_EQ(std::string(t.host), std::string(reinterpret_cast<const char*>(r.p.data())));
    }
}

// An 8-byte header holds the count and the base second (1000 is E8 03 00 00). Each entry is a word
// of nanoseconds (999999999 is FF C9 9A 3B), with the top bit marking a long frame and the last
// argument setting bit 30, then 7 or 14 frame bytes, the seconds past the base (1003 gives 03,
// 1250 gives FA) and a zero, making 12 or 20 bytes.
TEST(MlatDataPacket, EntriesAsOnTheWire) {
    data_packet_t p;
    const uint8_t short_frame[7] = {0x20, 0x00, 0x01, 0x9A, 0x11, 0x22, 0x33};
    const uint8_t long_frame[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
    p.append(1000, 999999999, short_frame, false, false);
    p.append(1003, 5, long_frame, true, false);
    p.append(1250, 0x3FFFFFFF, long_frame, true, true);
    EXPECT_EQ(p.count(), 3u);
    EXPECT_EQ(p.base(), 1000u);
    const service_msg_t& m = p.seal();
    EXPECT_EQ(m.type(), 0x47);
    EXPECT_EQ(m.subtype(), 0);
    EXPECT_EQ(m.length(), 8 + 12 + 20 + 20);
    EXPECT_EQ(to_hex(payload_of(m)),
              "03 00 00 00 E8 03 00 00 "
              "FF C9 9A 3B 20 00 01 9A 11 22 33 00 "
              "05 00 00 80 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98 03 00 "
              "FF FF FF FF 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98 FA 00");
}

TEST(MlatDataPacket, WhereAFrameOfAnotherSecondGoes) {
    const uint8_t f[7] = {0x58};
    struct row_t {
        const char* legend;
        uint32_t base, next;
        data_packet_t::fit fit;
        uint32_t count_after, base_after;
    };
    // Up to 250 s past the base a frame is appended; 251 s drops the held frames and makes the new
    // second the base; any earlier second, the wrap from 86399 to 0 included, asks for the packet
    // to be sent first, and the append then holds the new frame alone.
    for (const row_t& r : std::vector<row_t>{
             {"same second", 500, 500, data_packet_t::fit::append, 2, 500},
             {"250 s later", 500, 750, data_packet_t::fit::append, 2, 500},
             {"251 s later: the old frames are dropped", 500, 751, data_packet_t::fit::restart, 1, 751},
             {"midnight: sent first", 86399, 0, data_packet_t::fit::send_first, 1, 0},
             {"one second back", 500, 499, data_packet_t::fit::send_first, 1, 499},
         }) {
        SCOPED_TRACE(r.legend);
        data_packet_t p;
        EXPECT_EQ(p.fits(r.base), data_packet_t::fit::append) << "an empty packet takes anything";
        p.append(r.base, 0, f, false, false);
        EXPECT_EQ(p.fits(r.next), r.fit);
        p.append(r.next, 0, f, false, false);
        EXPECT_EQ(p.count(), r.count_after);
        EXPECT_EQ(p.base(), r.base_after);
    }
}

TEST(MlatDataPacket, NeverPast1399BytesWhateverTheMix) {
    const uint8_t f[14] = {0x8D};
    // A fixed seed, so the mix of short and long entries is the same on every run.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 50; ++trial) {
        SCOPED_TRACE(trial);
        data_packet_t p;
        while (!p.full()) p.append(100, 0, f, rng() % 2 == 0, false);
        // Full is reported only within one long entry (20 bytes) of 1399, whatever the mix of 12-
        // and 20-byte entries.
        EXPECT_GT(p.length(), 1379u);
        EXPECT_LE(p.length(), 1399u);
        // A packet that could not be sent starts over rather than overflow.
        for (int i = 0; i < 3; ++i) p.append(100, 0, f, true, false);
        EXPECT_LE(p.length(), 1400u);
    }
}
