// The satellite uplink against the stand-in modem: report cadence, which
// aircraft go up, the record encodings, the packet split, a round trip
// through the ground side's decoder, and a modem that stops taking lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "satellite_fixture.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using namespace satellite_test;

namespace {

// Only these bits are cleared by a report; the last RecordEncodings row shows other bits surviving
// it.
constexpr uint64_t kAll = 0x4bb;  // every group the uplink carries

class SatelliteUplink : public SatelliteFixture {
protected:
    // Every line the reports so far sent: a marker line goes last, and once
    // it is in, everything before it is.
    std::vector<FakeModem::Line> sync() {
        // satellite_write_line frames these two bytes as "@7e00;\n". Lines reach the modem in the
        // order they were written, so once the marker is in, every earlier line is too.
        const uint8_t marker[] = {0x7e, 0x00};
        satellite_write_line(marker, sizeof marker);
        // Only lines after `seen` are searched, so a marker from an earlier call cannot end the
        // wait.
        const size_t seen = modem_.lines.size();
        EXPECT_TRUE(modem_.wait_for([&] {
            for (size_t i = seen; i < modem_.lines.size(); ++i)
                if (modem_.lines[i].text == "@7e00;\n") return true;
            return false;
        })) << modem_.pending_;
        std::vector<FakeModem::Line> out;
        // The marker is dropped and the line list emptied, so the next sync returns only newer
        // lines; modem_.table is left as it is for round-trip checks.
        for (const auto& l : modem_.lines)
            if (l.text != "@7e00;\n") out.push_back(l);
        modem_.lines.clear();
        EXPECT_TRUE(modem_.faults.empty()) << modem_.faults.front();
        return out;
    }
    static std::vector<std::string> texts(const std::vector<FakeModem::Line>& lines) {
        std::vector<std::string> v;
        for (const auto& l : lines) v.push_back(l.text);
        return v;
    }
    // The record bytes after the three address bytes, for a one-record
    // type-0 packet.
    static std::vector<uint8_t> record_of(const FakeModem::Line& l) {
        // 17 is the 14-byte packet head (2 header bytes, a 4-byte time at offset 2, 4-byte floats
        // at offsets 6 and 10) plus the 3 address bytes. Shorter packets give an empty record.
        if (l.packet.size() < 17) return {};
        return std::vector<uint8_t>(l.packet.begin() + 17, l.packet.end());
    }
};

TEST_F(SatelliteUplink, FirstReportOnlyStartsThenKeepAliveAndStatusByTheirCadence) {
    // The first report only notes the start second, so nothing is sent.
    EXPECT_EQ(satellite_uplink_report(), 0);
    EXPECT_EQ(satellite_uplink_stats().start_second, static_cast<uint32_t>(kStart));
    EXPECT_TRUE(sync().empty());

    advance(60);
    EXPECT_EQ(satellite_uplink_report(), 0);
    auto lines = sync();
    ASSERT_EQ(lines.size(), 2u);
    // Type 4 with an empty payload: 4 << 4 = 0x40, then length 0.
    EXPECT_EQ(lines[0].text, "@4000;\n");
    const std::string& status = lines[1].text;
    // "@", four header characters, 24 hex characters for the 12-byte payload, and ";\n". "@200c"
    // is type 2 with payload 0x00c = 12.
    ASSERT_EQ(status.size(), 5u + 24 + 2) << status;
    EXPECT_EQ(status.substr(0, 5), "@200c");
    EXPECT_EQ(status.substr(29), ";\n");
    // The time of the report, and no reference: no receiver position and
    // no aircraft.
    EXPECT_EQ(get_le32(lines[1].packet.data() + 2), static_cast<uint32_t>(now()));
    // With no receiver position and no aircraft, the status reference is NaN rather than a made-up
    // 0/0.
    EXPECT_TRUE(std::isnan(get_le_float(lines[1].packet.data() + 6)));
    EXPECT_TRUE(std::isnan(get_le_float(lines[1].packet.data() + 10)));

    // The advances add up, and each legend counts from the last line sent. After +60, +61 and
    // +120, the last line is the keep-alive at 121 s, and +1560 puts the clock 1801 s after the
    // status.
    struct step {
        const char* legend;
        int64_t advance;
        std::vector<std::string> want;
    };
    const std::string status_prefix = "@200c";
    const step steps[] = {
        {"60 s after a line: nothing", 60, {}},
        {"121 s after a line: keep-alive", 61, {"@4000;\n"}},
        {"120 s after a line: nothing", 120, {}},
        // 1801 s after the status: keep-alive (over 120 s) and status.
        {"status after more than 1800 s", 1801 - 60 - 61 - 120, {"@4000;\n", status_prefix}},
        {"keep-alive again 121 s on", 121, {"@4000;\n"}},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.legend);
        advance(s.advance);
        EXPECT_EQ(satellite_uplink_report(), 0);
        auto got = texts(sync());
        ASSERT_EQ(got.size(), s.want.size());
        // Only the expected prefix is compared, so the status matches on "@200c" whatever its time
        // and reference bytes are.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].substr(0, s.want[i].size()), s.want[i]);
    }
}

// An aircraft is collected only if its position time is at or after the start second and it has a
// carried bit besides ground velocity, on-ground or heading. A position of time 0 counts as none.
TEST_F(SatelliteUplink, CollectsChangedAircraftWithAPositionSinceTheStart) {
    start_uplink();
    struct row {
        const char* legend;
        uint64_t changed;
        int64_t position_time;
        bool collected;
    };
    const row rows[] = {
        {"position before the start", kAll, kStart - 1, false},
        {"no position at all", kAll, 0, false},
        {"position at the start second", acbit::kPosition, kStart, true},
        {"ground velocity bit only", acbit::kGroundVelocity, kStart + 5, false},
        {"on-ground and heading bits only", acbit::kOnGround | acbit::kHeading, kStart + 5, false},
        {"ground speed", acbit::kGroundSpeed, kStart + 5, true},
        {"vertical rate", acbit::kVerticalRate, kStart + 5, true},
        {"squawk", acbit::kSquawk, kStart + 5, true},
    };
    // With the receiver at 50/5 as the reference, every aircraft at 50.1/5.1 is well inside four
    // degrees.
    g_decoder.set_position(50.0f, 5.0f, 0);
    // Addresses go 0x100001, 0x100002, ... in row order; the check below walks the same sequence
    // again.
    uint32_t address = 0x100000;
    std::vector<uint32_t> want;
    for (const row& r : rows) {
        add(++address, 50.1, 5.1, r.changed, r.position_time);
        if (r.collected) want.push_back(address);
    }
    // The return value counts the collected aircraft.
    EXPECT_EQ(satellite_uplink_report(), static_cast<int>(want.size()));
    auto lines = sync();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].type(), 0u);
    EXPECT_EQ(lines[0].addresses, want);
    address = 0x100000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.legend);
        // A collected aircraft has its carried bits cleared, here all of them; any other aircraft
        // keeps its bits untouched.
        EXPECT_EQ(changed(++address), r.collected ? 0 : r.changed);
    }
}

// Without a receiver position, the reference is the mean of the two positions, (50 + 60) / 2 = 55
// and 5. Each aircraft is 5 degrees from it, beyond the 4-degree reach of a record.
TEST_F(SatelliteUplink, AircraftBeyondFourDegreesWaitWithTheirBits) {
    start_uplink();
    // No receiver position: the reference is the mean, 55/5, and both are 5
    // degrees from it.
    add(0x4840d6, 50.0, 5.0, kAll, kStart + 1);
    add(0x4840d7, 60.0, 5.0, kAll, kStart + 1);
    // Both still count as collected, although neither is sent.
    EXPECT_EQ(satellite_uplink_report(), 2);
    auto lines = sync();
    ASSERT_EQ(lines.size(), 2u);  // the empty aircraft packet, then the first status
    // 14 bytes is header, time and reference only; "@000c" is type 0 with payload 12.
    ASSERT_EQ(lines[0].packet.size(), 14u) << lines[0].text;
    EXPECT_EQ(lines[0].text.substr(0, 5), "@000c");
    EXPECT_EQ(get_le32(lines[0].packet.data() + 2), static_cast<uint32_t>(now()));
    EXPECT_FLOAT_EQ(get_le_float(lines[0].packet.data() + 6), 55.0f);
    EXPECT_FLOAT_EQ(get_le_float(lines[0].packet.data() + 10), 5.0f);
    EXPECT_EQ(lines[1].text.substr(0, 5), "@200c");
    EXPECT_EQ(changed(0x4840d6), kAll);
    EXPECT_EQ(changed(0x4840d7), kAll);
}

// A NaN latitude or longitude keeps the aircraft out of the packet with its bits kept, though it
// still counts in the return value.
TEST_F(SatelliteUplink, PositionsThatAreNotNumbersWaitWithTheirBits) {
    start_uplink();
    g_decoder.set_position(50.0f, 5.0f, 0);
    add(0x400001, 50.5, 5.5, kAll, kStart);
    add(0x400002, std::nan(""), 5.5, kAll, kStart);
    add(0x400003, 50.5, std::nan(""), kAll, kStart);
    EXPECT_EQ(satellite_uplink_report(), 3);
    auto lines = sync();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].addresses, std::vector<uint32_t>{0x400001});
    EXPECT_EQ(changed(0x400001), 0u);
    EXPECT_EQ(changed(0x400002), kAll);
    EXPECT_EQ(changed(0x400003), kAll);
}

// Each row gets a fresh world and link, the receiver at 50/5 as the reference and one aircraft at
// 0xabcdef. The position delta is 0 unless the row moves it. Track is in 1/256 turns: 90 gives 64,
// and 359.3 gives 255.5, which rounds to 256 and wraps to 0. Altitude is in 25 ft steps: 35012
// gives 1400 = 0x0578, and -200 is held at 0. Vertical rate is one signed byte of 128 ft/min, held
// to -128..127.
TEST_F(SatelliteUplink, RecordEncodings) {
    struct row {
        const char* legend;
        void (*set)(aircraft_t&);
        uint64_t changed;
        std::vector<uint8_t> record;  // group mask and groups
        uint64_t left;                // `changed` afterwards
    };
    const row rows[] = {
        {"callsign AB1 and five spaces: 1, 2, 33, 0...", [](aircraft_t& a) { std::strcpy(a.callsign, "AB1     "); },
         acbit::kCallsign, bytes_of({0x08, 0x81, 0x10, 0x02, 0, 0, 0}), 0},
        {"callsign AB, rest of the field NUL", [](aircraft_t& a) { std::memcpy(a.callsign, "AB\0XYZ", 6); },
         acbit::kCallsign, bytes_of({0x08, 0x81, 0, 0, 0, 0, 0}), 0},
        {"lower-case callsign", [](aircraft_t& a) { std::strcpy(a.callsign, "ab"); }, acbit::kCallsign,
         bytes_of({0x08, 0x81, 0, 0, 0, 0, 0}), 0},
        {"squawk 7700: 0x03f", [](aircraft_t& a) { a.squawk = 0x7700; }, acbit::kSquawk, bytes_of({0x10, 0x3f, 0x00}),
         0},
        {"squawk 1234", [](aircraft_t& a) { a.squawk = 0x1234; }, acbit::kSquawk,
         bytes_of({0x10, 0xd1, 0x08}), 0},
        {"speed 1019 kt: 254", [](aircraft_t& a) { a.ground_speed = 1019; }, acbit::kGroundSpeed,
         bytes_of({0x02, 0x00, 0xfe}), 0},
        {"speed 1020 kt: 255", [](aircraft_t& a) { a.ground_speed = 1020; }, acbit::kGroundSpeed,
         bytes_of({0x02, 0x00, 0xff}), 0},
        {"track 360 wraps to 0", [](aircraft_t& a) { a.track = 360.0f; }, acbit::kTrack, bytes_of({0x02, 0x00, 0x00}),
         0},
        {"track 90: 64", [](aircraft_t& a) { a.track = 90.0f; }, acbit::kTrack, bytes_of({0x02, 0x40, 0x00}), 0},
        {"track 359.3 rounds to 256, wraps to 0", [](aircraft_t& a) { a.track = 359.3f; }, acbit::kTrack,
         bytes_of({0x02, 0x00, 0x00}), 0},
        {"altitude -200 ft: 0", [](aircraft_t& a) { a.altitude = -200; }, acbit::kAltitude,
         bytes_of({0x04, 0x00, 0x00, 0x00}), 0},
        {"altitude 35012 ft: 1400", [](aircraft_t& a) { a.altitude = 35012; }, acbit::kAltitude,
         bytes_of({0x04, 0x00, 0x78, 0x05}), 0},
        {"vertical rate -20000 ft/min: -128", [](aircraft_t& a) { a.vertical_rate = -20000; }, acbit::kVerticalRate,
         bytes_of({0x04, 0x80, 0x00, 0x00}), 0},
        {"vertical rate 20000 ft/min: 127", [](aircraft_t& a) { a.vertical_rate = 20000; }, acbit::kVerticalRate,
         bytes_of({0x04, 0x7f, 0x00, 0x00}), 0},
        {"vertical rate -64 ft/min rounds up to 0", [](aircraft_t& a) { a.vertical_rate = -64; },
         acbit::kVerticalRate, bytes_of({0x04, 0x00, 0x00, 0x00}), 0},
        {"position 4.0 degrees north: held at 32767",
         [](aircraft_t& a) {
             // 4.0 degrees is 4 × 8192 = 32768 steps, one past the int16 maximum, so it is held at
             // 32767.
             a.lat = 54.0;
             a.lon = 5.0;
         },
         acbit::kPosition, bytes_of({0x01, 0xff, 0x7f, 0x00, 0x00}), 0},
        {"position 4.0 degrees south and west: -32768",
         [](aircraft_t& a) {
             // -32768 fits exactly, so south and west need no holding.
             a.lat = 46.0;
             a.lon = 1.0;
         },
         acbit::kPosition, bytes_of({0x01, 0x00, 0x80, 0x00, 0x80}), 0},
        {"position one step north-east",
         [](aircraft_t& a) {
             // One step is 1/8192 degree; each axis is a little-endian int16, latitude first.
             a.lat = 50.0 + 1.0 / 8192;
             a.lon = 5.0 + 1.0 / 8192;
         },
         acbit::kPosition, bytes_of({0x01, 0x01, 0x00, 0x01, 0x00}), 0},
        {"every group, in mask order",
         [](aircraft_t& a) {
             // Groups follow in ascending mask bit order. The callsign "Z" packs to 26. The squawk
             // 0x0007 gives 0x0e00 because each digit takes three bits, first digit lowest. The
             // same rule gives 1 | 2<<3 | 3<<6 | 4<<9 = 0x8d1 for 1234.
             a.lat = 50.0 - 2.0 / 8192;
             a.track = 180.0f;
             a.ground_speed = 400;
             a.vertical_rate = 1280;
             a.altitude = 25;
             std::strcpy(a.callsign, "Z");
             a.squawk = 0x0007;
         },
         kAll,
         bytes_of({0x1f, 0xfe, 0xff, 0x00, 0x00, 0x80, 0x64, 0x0a, 0x01, 0x00, 26, 0, 0, 0, 0, 0, 0x00, 0x0e}), 0},
        {"bits the uplink does not carry are kept", [](aircraft_t& a) { a.squawk = 0x7000; },
         acbit::kSquawk | acbit::kGroundVelocity | acbit::kOnGround | acbit::kNic,
         bytes_of({0x10, 0x07, 0x00}), acbit::kGroundVelocity | acbit::kOnGround | acbit::kNic},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.legend);
        // Repeats SetUp's reset and open for each row, so no row sees another's aircraft,
        // reference or cadence.
        reset_world(kStart);
        fd_ = satellite_uart_open(modem_.path().c_str());
        ASSERT_GE(fd_, 0);
        g_decoder.set_position(50.0f, 5.0f, 0);
        // Uses the first report and moves the clock a minute, so the report below sends records.
        start_uplink();
        {
            // add() takes and releases the map lock itself; the row's changes are then made under
            // a second hold of it.
            aircraft_t& a = add(0xabcdef, 50.0, 5.0, r.changed, kStart);
            csync_guard g(g_aircraft_map_lock);
            r.set(a);
        }
        EXPECT_EQ(satellite_uplink_report(), 1);
        auto lines = sync();
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_EQ(lines[0].addresses, std::vector<uint32_t>{0xabcdef});
        // The address follows the 14-byte head, low byte first.
        EXPECT_EQ(lines[0].packet[14], 0xef);
        EXPECT_EQ(lines[0].packet[15], 0xcd);
        EXPECT_EQ(lines[0].packet[16], 0xab);
        EXPECT_EQ(record_of(lines[0]), r.record) << lines[0].text;
        // Only bits the uplink carries are cleared; `left` is whatever else the row set.
        EXPECT_EQ(changed(0xabcdef), r.left);
    }
}

// A packet may hold 340 bytes. The 14-byte head plus 15 × 21 = 329 fits, and the 16th record would
// make 350, so it opens a type-1 packet of 2 + 21 = 23 bytes.
TEST_F(SatelliteUplink, ARecordThatWouldPassThreeHundredFortyBytesOpensATypeOnePacket) {
    start_uplink();
    g_decoder.set_position(50.0f, 5.0f, 0);
    // 21 bytes a record: 14 + 15 x 21 = 329 fit, the 16th would make 350.
    for (uint32_t i = 0; i < 16; ++i) add(0x400000 + i, 50.0 + i * 0.01, 5.0, kAll, kStart);
    EXPECT_EQ(satellite_uplink_report(), 16);
    auto lines = sync();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].packet.size(), 329u);
    // header(0, 327): 327 = 0x147.
    EXPECT_EQ(lines[0].text.substr(0, 5), "@0147");  // type 0, payload 327
    EXPECT_EQ(lines[0].addresses.size(), 15u);
    ASSERT_EQ(lines[1].packet.size(), 23u);
    EXPECT_EQ(lines[1].text.substr(0, 5), "@1015");  // type 1, payload 21, no reference
    EXPECT_EQ(lines[1].addresses, std::vector<uint32_t>{0x40000f});
    // With no reference in a type-1 packet, the address's low byte comes right after the header.
    EXPECT_EQ(lines[1].packet[2], 0x0f);
    EXPECT_EQ(lines[2].text.substr(0, 5), "@200c");
    // Its position is relative to the reference of the first packet.
    EXPECT_NEAR(modem_.table[0x40000f].lat, 50.15, 1.0 / 8192);
}

// Turns an octal code into one hex digit per octal digit: octal 7700 (4032) becomes 0x7700, the
// form aircraft_t stores.
uint16_t squawk_nibbles(uint16_t octal) {
    return static_cast<uint16_t>((octal >> 9 & 7) << 12 | (octal >> 6 & 7) << 8 | (octal >> 3 & 7) << 4 | (octal & 7));
}

// 60 records of 21 bytes: 15 fit the first packet with its head, and a type-1 packet takes 16 (2 +
// 16 × 21 = 338), so 15 + 16 + 16 + 13 makes four packets.
TEST_F(SatelliteUplink, RoundTripThroughTheGroundDecoder) {
    const auto fleet = trafficgen::make_fleet(60, 7, 52.0, 5.0, 100);
    start_uplink();
    for (const auto& f : fleet) {
        aircraft_t& a = add(f.icao, f.lat, f.lon, kAll, kStart + 30);
        csync_guard g(g_aircraft_map_lock);
        a.altitude = f.altitude_ft;
        a.ground_speed = static_cast<uint16_t>(f.ground_speed_kt);
        a.track = static_cast<float>(f.track_deg);
        a.vertical_rate = static_cast<int16_t>(f.vertical_rate_fpm);
        a.squawk = squawk_nibbles(f.squawk);
        std::snprintf(a.callsign, sizeof a.callsign, "%s", f.callsign.c_str());
    }
    EXPECT_EQ(satellite_uplink_report(), 60);
    auto lines = sync();
    ASSERT_GE(lines.size(), 5u);  // 60 x 21 bytes: four aircraft packets, then the status
    EXPECT_EQ(lines[0].type(), 0u);
    for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].type(), 1u);
    EXPECT_EQ(lines.back().type(), 2u);
    ASSERT_EQ(modem_.table.size(), fleet.size());
    for (const auto& f : fleet) {
        SCOPED_TRACE(f.callsign);
        const satellite_downlink_entry_t& e = modem_.table[f.icao];
        EXPECT_EQ(e.time, static_cast<uint32_t>(now()));
        EXPECT_NEAR(e.lat, f.lat, 1e-4);
        EXPECT_NEAR(e.lon, f.lon, 1e-4);
        EXPECT_NEAR(e.altitude, f.altitude_ft, 12.5);
        EXPECT_NEAR(e.ground_speed, static_cast<int>(f.ground_speed_kt), 4);
        // Half a step of rounding up, the whole degree the ground truncates.
        EXPECT_NEAR(std::remainder(e.track - f.track_deg, 360.0), 0.0, 1.40625 / 2 + 1);
        EXPECT_EQ(e.vertical_rate, 0);
        EXPECT_EQ(e.squawk, squawk_nibbles(f.squawk));
        EXPECT_EQ(std::string(e.callsign), f.callsign);
    }

    // Cut inside its third record, with a header that agrees: the first two
    // decode, and nothing is read past the end.
    const std::vector<uint8_t>& whole = lines[0].packet;
    // Head, two whole records and 10 bytes of the third: 66 bytes in all.
    const size_t cut = 14 + 2 * 21 + 10;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[cut]);
    std::copy(whole.begin(), whole.begin() + static_cast<long>(cut), bytes.get());
    // The payload 64 is below 256, so the first byte is 0 and the type stays 0.
    bytes[0] = static_cast<uint8_t>((cut - 2) >> 8);
    bytes[1] = static_cast<uint8_t>(cut - 2);
    satellite_downlink_table_t table;
    ::testing::internal::CaptureStdout();
    auto got = satellite_downlink_decode(bytes.get(), static_cast<uint16_t>(cut), table, 0);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], lines[0].addresses[0]);
    EXPECT_EQ(got[1], lines[0].addresses[1]);
}

TEST_F(SatelliteUplink, AModemThatStopsReadingNeverBlocksAndGetsOnlyWholeLines) {
    // The descriptor is non-blocking, which is what lets a report return while the modem reads
    // nothing.
    EXPECT_NE(::fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
    start_uplink();
    g_decoder.set_position(52.0f, 5.0f, 0);
    // Far more than the pty holds: about 130 lines of 683 characters.
    const auto fleet = trafficgen::make_fleet(2000, 3, 52.0, 5.0, 100);
    auto change_all = [&] {
        for (const auto& f : fleet) add(f.icao, f.lat, f.lon, kAll, kStart);
    };
    change_all();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(satellite_uplink_report(), 2000);  // returns: the line never blocks
    std::string log = ::testing::internal::GetCapturedStdout();
    auto s = satellite_uplink_stats();
    EXPECT_GT(s.lines_dropped, 0u);
    EXPECT_GT(s.lines_sent, 0u);
    // The warning opens the log and counts the lines dropped in this report.
    EXPECT_EQ(log.find("[satellite][w]" + std::to_string(s.lines_dropped) + " uplink line(s) dropped"), 0u) << log;

    // Refused again while the modem still does not read: counted, but the
    // summing-up waits ten minutes.
    advance(60);
    change_all();
    ::testing::internal::CaptureStdout();
    satellite_uplink_report();
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "");
    const auto s2 = satellite_uplink_stats();
    EXPECT_GT(s2.lines_dropped, s.lines_dropped);

    // The modem reads again: the next report first completes the line the
    // driver took in part; every line arrives whole.
    modem_.read_available();
    advance(60);
    satellite_uplink_report();
    auto lines = sync();
    const auto s3 = satellite_uplink_stats();
    // No part-written line is left over.
    EXPECT_EQ(s3.rest_pending, 0u);
    // lines_sent also counts the marker that sync wrote.
    EXPECT_EQ(lines.size() + 1, s3.lines_sent);  // and the marker
    EXPECT_TRUE(modem_.pending_.empty());
    // Every line arrives whole and within the line limit.
    for (const auto& l : lines) EXPECT_LE(l.text.size(), kSatelliteLineMax);

    // Ten minutes after the first warning, the summary covers every drop since that warning, hence
    // the difference from `s`.
    advance(600);
    change_all();
    ::testing::internal::CaptureStdout();
    satellite_uplink_report();
    log = ::testing::internal::GetCapturedStdout();
    const uint64_t since = satellite_uplink_stats().lines_dropped - s.lines_dropped;
    EXPECT_EQ(log, "[satellite][w]" + std::to_string(since) + " uplink line(s) dropped, the modem is not taking them\n");
}

TEST_F(SatelliteUplink, WriteLineFramesAnyBytes) {
    const uint8_t bytes[] = {0xab, 0x01, 0x00, 0xff};
    // Bytes go out as lowercase hex between "@" and ";\n"; a zero length still gives a framed
    // line.
    satellite_write_line(bytes, 4);
    satellite_write_line(bytes, 0);
    ASSERT_TRUE(modem_.wait_lines(2));
    EXPECT_EQ(modem_.lines[0].text, "@ab0100ff;\n");
    EXPECT_EQ(modem_.lines[1].text, "@;\n");
}

// The line is set to 9600 baud, 8 data bits, no parity, one stop bit, hardware flow control, raw
// input, and close-on-exec.
TEST_F(SatelliteUplink, LineSettings) {
    EXPECT_NE(::fcntl(fd_, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    // VTIME is in tenths of a second, so 20 means two seconds once the first byte of a read is in.
    EXPECT_EQ(t.c_cc[VTIME], 20);
}

}  // namespace
