// The ground side's decoder, packet by packet, with what it prints. The
// rows run in order: a type-0 packet sets the reference the later ones use.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "satellite_fixture.h"

using namespace satellite_test;

namespace {

// What one decode call gave back: the addresses it returned and everything it printed to stdout
// while it ran.
struct Decoded {
    std::vector<uint32_t> addresses;
    std::string printed;
};

// Decodes from a buffer of exactly the packet's size, so that a read past
// its end is an error under AddressSanitizer.
Decoded decode(const std::vector<uint8_t>& packet, satellite_downlink_table_t& table, uint32_t fallback) {
    // Copying into a block of exactly packet.size() bytes puts the first byte past the packet at
    // the block's end, where a read is flagged.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size()]);
    std::copy(packet.begin(), packet.end(), exact.get());
    ::testing::internal::CaptureStdout();
    Decoded d;
    // The length goes in as 16 bits, enough for every packet built here; `table` is the caller's,
    // so entries carry from one call to the next.
    d.addresses = satellite_downlink_decode(exact.get(), static_cast<uint16_t>(packet.size()), table, fallback);
    d.printed = ::testing::internal::GetCapturedStdout();
    return d;
}

// Takes the left side by value and appends the right, so header(...) + kReference + kFullRecord
// builds a new packet from left to right and leaves the constants untouched.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Header of a packet of `type` carrying `payload` bytes.
std::vector<uint8_t> header(int type, size_t payload) {
    // The type fills the top four bits of the first byte and the payload length the other twelve,
    // high part first: header(1, 21) gives {0x10, 0x15} and header(0, 33) gives {0x00, 0x21}.
    return bytes_of({type << 4 | static_cast<int>(payload >> 8 & 0xF), static_cast<int>(payload & 0xFF)});
}

// time 1700000000, 50.0 N, 5.0 E
const std::vector<uint8_t> kReference = bytes_of({0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x48, 0x42, 0x00, 0x00, 0xa0, 0x40});

// 4840D6, every group: +1 degree, -0.5 degree; track 90, 400 kt; -128 x 128
// ft/min, 35000 ft; "AB1"; squawk 7700.
const std::vector<uint8_t> kFullRecord = bytes_of({0xd6, 0x40, 0x48, 0x1f, 0x00, 0x20, 0x00, 0xf0, 0x40, 0x64, 0x80,
                                                   0x78, 0x05, 0x81, 0x10, 0x02, 0x00, 0x00, 0x00, 0x3f, 0x00});
// The number after @ matches the record's byte offset in its packet, in hex: 002 sits right after
// the two header bytes. LA and LO are 51 = 50 + 1 and 4.5 = 5 - 0.5 from the reference.
const char kFullLine[] =
    "OUT 4840D6@002:  LA: 51.0000 LO: 4.5000 TRK: 90 GSPD: 400 VSPD: -16384 ALT: 35000 CS:AB1 SQW: 7700\n";
// The same record placed after the 12-byte reference starts at 2 + 12 = 14, which prints as 00e.
const char kFullLineAfterReference[] =
    "OUT 4840D6@00e:  LA: 51.0000 LO: 4.5000 TRK: 90 GSPD: 400 VSPD: -16384 ALT: 35000 CS:AB1 SQW: 7700\n";

std::vector<uint8_t> telemetry(int abat, int flags) {
    std::vector<uint8_t> t = bytes_of({0x50, 0x10, 0x0e, 0x00, 0x00, 0x74, 0x0e, abat & 0xFF, abat >> 8, 0xe4, 0x0c,
                                       0x0c, 0x00});
    // Zero-fills bytes 13 to 20 and makes room for the flags byte at index 21.
    t.resize(22, 0);
    t[21] = static_cast<uint8_t>(flags);
    return t;
}

TEST(SatelliteDownlink, PacketByPacket) {
    // Clears any reference left by earlier tests, so the "before any reference" row really decodes
    // relative to 0/0. The reset at the end keeps this test's last reference from reaching the
    // next test.
    satellite_state_reset();
    struct row {
        const char* legend;
        std::vector<uint8_t> packet;
        uint32_t fallback;
        std::vector<uint32_t> addresses;
        std::string printed;
    };
    // Used with the 1800000000 fallback below. Its time is no later than 1471999999, so the
    // fallback is printed as the time, while its position 1.0/2.0 still becomes the reference.
    const std::vector<uint8_t> old_time = bytes_of({0xff, 0xef, 0xbc, 0x57, 0, 0, 0x80, 0x3f, 0, 0, 0, 0x40});
    // It carries no position, so its printed line is the same whatever reference is current, which
    // lets it stand in rows on either side of a reference.
    const std::vector<uint8_t> small = bytes_of({0x01, 0x00, 0x00, 0x02, 0x40, 0x64});  // 000001, track 90, 400 kt
    // Row order matters. The last row's second record prints LA 2.0 and LO 1.5, which are +1 and
    // -0.5 from the 1.0/2.0 reference set by the fallback row, not from 50/5. The "header length
    // disagrees" row puts 21 record bytes behind a header that says 20.
    const row rows[] = {
        {"too short", bytes_of({0x10, 0x05, 1, 2, 3, 4, 5}), 0, {}, ""},
        {"header length disagrees", header(1, 20) + kFullRecord, 0, {}, ""},
        {"status packets are not decoded", header(2, 12) + kReference, 0, {}, ""},
        {"a type-0 packet cut inside its reference", header(0, 8) + bytes_of({1, 2, 3, 4, 5, 6, 7, 8}), 0, {}, ""},
        {"record before any reference: relative to 0/0", header(1, 6) + small, 0, {1},
         "OUT 000001@002:  TRK: 90 GSPD: 400\n"},
        {"the reference alone", header(0, 12) + kReference, 0, {}, "REF UPDATE: 50.0000,5.0000 @ 1700000000\n"},
        {"a record after the reference", header(1, 21) + kFullRecord, 0, {0x4840d6}, kFullLine},
        {"reference and record", header(0, 33) + kReference + kFullRecord, 0, {0x4840d6},
         std::string("REF UPDATE: 50.0000,5.0000 @ 1700000000\n") + kFullLineAfterReference},
        {"a time up to 1471999999 is the fallback", header(0, 12) + old_time, 1800000000, {},
         "REF UPDATE: 1.0000,2.0000 @ 1800000000\n"},
        {"type 4 takes records too", header(4, 6) + small, 0, {1},
         "OUT 000001@002:  TRK: 90 GSPD: 400\n"},
        {"other types", header(3, 6) + small, 0, {}, ""},
        {"two records, the second relative to the last reference", header(1, 27) + small + kFullRecord, 0,
         {1, 0x4840d6},
         "OUT 000001@002:  TRK: 90 GSPD: 400\nOUT 4840D6@008:  LA: 2.0000 LO: 1.5000 TRK: 90 GSPD: 400 VSPD: -16384 "
         "ALT: 35000 CS:AB1 SQW: 7700\n"},
    };
    // One table serves every row; only rows that decode records add to it.
    satellite_downlink_table_t table;
    for (const row& r : rows) {
        SCOPED_TRACE(r.legend);
        Decoded d = decode(r.packet, table, r.fallback);
        EXPECT_EQ(d.addresses, r.addresses);
        EXPECT_EQ(d.printed, r.printed);
    }
    satellite_state_reset();
}

// `keep` runs from 5 to 20, so every cut is shorter than the 21-byte full record. Each time, only
// the whole small record in front is returned.
TEST(SatelliteDownlink, RecordsThatDoNotFitAreNotRead) {
    satellite_state_reset();
    satellite_downlink_table_t table;
    // Sets a reference first, so the cut record is the only thing that can be rejected.
    decode(header(0, 12) + kReference, table, 0);
    for (size_t keep = 5; keep < kFullRecord.size(); ++keep) {
        SCOPED_TRACE(keep);
        // One whole small record, then the full record cut after `keep` bytes.
        std::vector<uint8_t> body = bytes_of({0x01, 0x00, 0x00, 0x02, 0x40, 0x64});
        body.insert(body.end(), kFullRecord.begin(), kFullRecord.begin() + static_cast<long>(keep));
        // The header is built from body.size(), so it agrees with the bytes given and only the cut
        // can make a record unreadable.
        Decoded d = decode(header(1, body.size()) + body, table, 0);
        EXPECT_EQ(d.addresses, std::vector<uint32_t>{1});
    }
    // A record of only its head at the very end is not read either.
    Decoded d = decode(header(1, 10) + bytes_of({0x01, 0x00, 0x00, 0x02, 0x40, 0x64, 0x02, 0x00, 0x00, 0x00}),
                       table, 0);
    // The last four bytes begin like a record for address 2 (0x02, 0, 0, low byte first) but have
    // nothing behind them.
    EXPECT_EQ(d.addresses, std::vector<uint32_t>{1});
    // The head-only record leaves no entry in the table.
    EXPECT_EQ(table.count(2), 0u);
    satellite_state_reset();
}

// The table keeps the decoded values rather than the text. Lat and lon are already moved from 50/5
// by +1 and -0.5, and the time is the reference's.
TEST(SatelliteDownlink, TableKeepsWhatEachAddressLastSent) {
    satellite_state_reset();
    satellite_downlink_table_t table;
    decode(header(0, 33) + kReference + kFullRecord, table, 0);
    const satellite_downlink_entry_t& e = table.at(0x4840d6);
    EXPECT_EQ(e.time, 1700000000u);
    EXPECT_EQ(e.groups, 0x1f);
    EXPECT_FLOAT_EQ(e.lat, 51.0f);
    EXPECT_FLOAT_EQ(e.lon, 4.5f);
    EXPECT_EQ(e.track, 90u);
    EXPECT_EQ(e.ground_speed, 400u);
    // -128 steps of 128 ft/min, as the note on kFullRecord has it.
    EXPECT_EQ(e.vertical_rate, -16384);
    EXPECT_EQ(e.altitude, 35000);
    EXPECT_STREQ(e.callsign, "AB1");
    // The squawk is kept as one hex digit per code digit, so 7700 reads as 0x7700.
    EXPECT_EQ(e.squawk, 0x7700);
    satellite_state_reset();
}

// Telemetry carries no aircraft, so no row may add to the table.
TEST(SatelliteDownlink, Telemetry) {
    struct row {
        const char* legend;
        std::vector<uint8_t> packet;
        std::string printed;
    };
    const std::string head = "TELEMETRY UPTIME[s]: 3600 VBAT[V]: 3.70 ABAT[mA]: ";
    const row rows[] = {
        {"primary receiver", telemetry(250, 0x08), head + "0.25 VREG[V]: 3.30 ADSB-TX[pkt]: 12 ADSB-RX: PRIMARY\n"},
        {"secondary receiver", telemetry(250, 0x00),
         head + "0.25 VREG[V]: 3.30 ADSB-TX[pkt]: 12 ADSB-RX: SECONDARY\n"},
        {"receiver off at 99 or less", telemetry(99, 0x08), head + "0.10 VREG[V]: 3.30 ADSB-TX[pkt]: 12 ADSB-RX: OFF\n"},
    };
    satellite_downlink_table_t table;
    for (const row& r : rows) {
        SCOPED_TRACE(r.legend);
        Decoded d = decode(r.packet, table, 0);
        EXPECT_TRUE(d.addresses.empty());
        EXPECT_EQ(d.printed, r.printed);
    }
    // Only at exactly 22 bytes.
    std::vector<uint8_t> longer = telemetry(250, 0x08);
    longer.push_back(0);
    // One byte over 22 and nothing is printed at all.
    EXPECT_EQ(decode(longer, table, 0).printed, "");
    EXPECT_TRUE(table.empty());
}

}  // namespace
