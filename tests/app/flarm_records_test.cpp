// FLARM records into feed records: the skip rules, the conversions, the two
// databases, the lookup and what one datagram does to the feed maps.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/special_clients.h"
#include "flarm_fixture.h"
#include "support/test_support.h"

using namespace flarm_test;

namespace {

// The pointer aims into the string's own storage, so it is only valid while that string lives
// unchanged; each caller here uses it within the same full expression or while the string is held.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The default fix with one change.
Fix with(const std::function<void(Fix&)>& change) {
    // Starts from the default fix, which every rule accepts, so each case differs from a wanted
    // record in the one field its change sets.
    Fix f;
    change(f);
    return f;
}

// snprintf cuts each text to its field size and terminates it, so an over-long registration or
// type still yields a C string.
ogn_entry_t entry(const char* registration, const char* type = "", uint8_t no_track_restriction = 0) {
    ogn_entry_t e;
    std::snprintf(e.registration, sizeof e.registration, "%s", registration);
    std::snprintf(e.type, sizeof e.type, "%s", type);
    e.no_track_restriction = no_track_restriction;
    return e;
}

}  // namespace

// Worked bytes: 34 12 DD read low byte first give 0xDD1234; 00 E1 F5 05 give 0x05F5E100, which is
// 100000000; 18 FC is 0xFC18, which is -1000 as int16; 9C FF is -100; F4 01 is 500; 00 40 is
// 16384. Bytes 26 and 27 hold the aircraft type and state.
TEST(FlarmRecord, FieldsAreReadLittleEndianByteByByte) {
    const uint8_t raw[32] = {0x34, 0x12, 0xDD, 0xFE, 0, 0, 0, 0,  0x00, 0xE1, 0xF5, 0x05, 0x00, 0x1F, 0x0A, 0xFA,
                             0x18, 0xFC, 0x9C, 0xFF, 0xF4, 0x01, 0x00, 0x40, 0, 0, 3, 1,  0, 0, 0, 0};
    const flarm_fix_t f = flarm_read_fix(raw);
    EXPECT_EQ(f.address, 0xDD1234u);
    EXPECT_EQ(f.address_type, 2);  // 0xFE & 3
    EXPECT_EQ(f.lat_e7, 100000000);
    EXPECT_EQ(f.lon_e7, static_cast<int32_t>(0xFA0A1F00u));
    EXPECT_EQ(f.altitude_m, -1000);
    EXPECT_EQ(f.climb_dms, -100);
    EXPECT_EQ(f.speed_dms, 500);
    EXPECT_EQ(f.track, 16384);
    EXPECT_EQ(f.aircraft_type, 3);
    EXPECT_EQ(f.state, 1);
}

// Accepted lengths are whole multiples of the 32-byte record from one record up to 1472 (46
// records); 1504 is a multiple too (47 records) and is refused, so the table also pins the upper
// bound.
TEST(FlarmRecord, DatagramLengths) {
    struct Case {
        size_t length;
        bool ok;
    } cases[] = {{0, false}, {31, false}, {32, true}, {48, false}, {64, true}, {1472, true}, {1500, false}, {1504, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(flarm_datagram_ok(c.length), c.ok);
    }
}

// Whether a datagram is one the client's socket sent itself, by its
// source. The client's socket is on port 4353; this host's interfaces have
// 127.0.0.1 and 192.168.1.5.
TEST(FlarmRecord, OwnDatagramsAreKnownByPortAndAHostAddress) {
    struct case_t {
        const char* legend;
        const char* bound;  // the client's socket
        const char* from;
        uint16_t port;
        bool own;
    };
    const case_t cases[] = {
        {"bound on all, back from 127.0.0.1", "0.0.0.0", "127.0.0.1", 4353, true},
        {"bound on all, back from elsewhere on the loopback net", "0.0.0.0", "127.0.1.1", 4353, true},
        {"bound on all, back from an interface address", "0.0.0.0", "192.168.1.5", 4353, true},
        {"bound on all, another host on the same port", "0.0.0.0", "192.168.1.6", 4353, false},
        {"bound on all, this host from another port", "0.0.0.0", "127.0.0.1", 4354, false},
        {"bound to one address, back from it", "127.0.0.1", "127.0.0.1", 4353, true},
        {"bound to one address, another local one on the same port", "127.0.0.1", "127.0.0.3", 4353, false},
        {"bound to one address, another host on the same port", "127.0.0.1", "192.168.1.6", 4353, false},
    };
    // Static so the captureless lambda below can count how often the interface listing is asked
    // for.
    static int listings = 0;
    // Stands in for the host's interface listing, returning the two addresses in network byte
    // order as inet_pton writes them.
    const auto host = [] {
        ++listings;
        in_addr_t a = 0, b = 0;
        inet_pton(AF_INET, "127.0.0.1", &a);
        inet_pton(AF_INET, "192.168.1.5", &b);
        return std::vector<in_addr_t>{a, b};
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.legend);
        sockaddr_in bound{}, from{};
        bound.sin_family = from.sin_family = AF_INET;
        bound.sin_port = htons(4353);
        from.sin_port = htons(c.port);
        inet_pton(AF_INET, c.bound, &bound.sin_addr);
        inet_pton(AF_INET, c.from, &from.sin_addr);
        // The last argument is called lazily, which is what the listing count after the loop
        // checks.
        EXPECT_EQ(flarm_own_datagram(from, bound, host), c.own);
    }
    // The interfaces are listed only for a datagram on the client's port
    // while bound on all addresses.
    EXPECT_EQ(listings, 4);
}

// The address type is the low two bits of byte 3: 0x05 gives 1, 0x04 gives 0, 0x03 gives 3. Only
// types 1 and 2 pass, an address whose top byte is 0x00 or 0xF0 is dropped while 0xF1 passes, and
// states 0 and 1 pass only when the ground setting is on.
TEST(FlarmRecord, SkipRules) {
    struct Case {
        const char* legend;
        Fix fix;
        bool ground;
        bool wanted;
    };
    const std::vector<Case> cases = {
        {"airborne, address type 2", Fix(), false, true},
        {"address type 1", with([](Fix& f) { f.address_byte = 0x05; }), false, true},
        {"address type 0", with([](Fix& f) { f.address_byte = 0x04; }), false, false},
        {"address type 3", with([](Fix& f) { f.address_byte = 0x03; }), false, false},
        {"address 0", with([](Fix& f) { f.address = 0; }), false, false},
        {"byte 2 is 0", with([](Fix& f) { f.address = 0x001234; }), false, false},
        {"byte 2 is 0xF0", with([](Fix& f) { f.address = 0xF01234; }), false, false},
        {"byte 2 is 0xF1", with([](Fix& f) { f.address = 0xF11234; }), false, true},
        {"on the ground (1), setting off", with([](Fix& f) { f.state = 1; }), false, false},
        {"on the ground (0), setting off", with([](Fix& f) { f.state = 0; }), false, false},
        {"on the ground, setting on", with([](Fix& f) { f.state = 1; }), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(flarm_fix_wanted(flarm_read_fix(bytes(record(c.fix))), c.ground), c.wanted);
    }
}

// Altitude codes match 2000 plus the height in whole feet (1000 m is 3280.8 ft, giving 5280), with
// 0 m and below giving 2000. The 32767 m case switches to 25-unit steps with its flag set. Track
// scales 65536 onto 360 degrees with truncation: 16384 gives 90, 65535 gives 359.
TEST(FlarmRecord, Conversions) {
    struct Case {
        const char* legend;
        Fix fix;
        uint16_t altitude_code;
        bool units25;
        uint8_t rate_byte;
        unsigned rate_high;
        uint16_t speed;
        uint16_t track;
        uint16_t status;
    };
    const std::vector<Case> cases = {
        {"1000 m, climb 25, speed 500, track 16384", Fix(), 5280, false, 7, 0, 97, 90, 8},
        {"on the ground", with([](Fix& f) { f.state = 0; f.altitude_m = 0; f.climb = 0; }), 2000, false, 0, 0, 97, 90, 9},
        {"below sea level", with([](Fix& f) { f.altitude_m = -50; f.climb = -25; }), 2000, false, static_cast<uint8_t>(-7), 0, 97, 90, 8},
        {"16-bit extremes", with([](Fix& f) { f.altitude_m = 32767; f.climb = 32767; f.speed = 65535; f.track = 65535; }),
         107503 / 25, true, 100, 3, 12738, 359, 8},
        {"16-bit lows", with([](Fix& f) { f.altitude_m = -32768; f.climb = -32768; f.track = 0; f.speed = 0; }), 2000,
         false, static_cast<uint8_t>(-100), 3, 0, 0, 8},
        {"climb past one byte", with([](Fix& f) { f.climb = 500; }), 5280, false, 25, 1, 97, 90, 8},
    };
    // A fixed time so the seconds and microseconds written at bytes 36 and 40 can be compared
    // exactly.
    const struct timeval now = {1700000123, 456789};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // A fresh record per case, so flags left by one case cannot satisfy the next.
        feed_ac_record r;
        r.set_flags(feed_layout::kFlagIdentity32 | 0x0E00);  // bits the track write keeps or clears
        flarm_apply_fix(r, flarm_read_fix(bytes(record(c.fix))), now);
        EXPECT_EQ(r.u16(feed_layout::kAltitude), c.altitude_code);
        EXPECT_EQ((r.flags() & feed_layout::kFlagAltitude25) != 0, c.units25);
        EXPECT_EQ(r.bytes[feed_layout::kVerticalRate], c.rate_byte);
        // Bits 13 and 14 of the flags carry the part of the vertical rate that does not fit the
        // rate byte, as the climb-500 and extreme cases show.
        EXPECT_EQ((r.flags() >> 13) & 3, c.rate_high);
        EXPECT_EQ(r.u16(feed_layout::kGroundSpeed), c.speed);
        EXPECT_EQ(r.flags() & feed_layout::kFlagTrackMask, c.track);
        EXPECT_EQ(r.flags() & 0x0E00, 0);
        EXPECT_NE(r.flags() & feed_layout::kFlagIdentity32, 0);
        // Status 8 for an airborne state, 9 for the grounded state 0 in these cases.
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(get_le32(r.bytes + 36), 1700000123u);
        EXPECT_EQ(get_le32(r.bytes + 40), 456789u);
        EXPECT_FLOAT_EQ(get_le_float(r.bytes + 6), static_cast<float>(c.fix.lat_e7 * 1e-7));
        EXPECT_FLOAT_EQ(get_le_float(r.bytes + 10), static_cast<float>(c.fix.lon_e7 * 1e-7));
    }
}

// n counts the terminator, so at most n-1 characters are kept: 'DA-12345' with 8 keeps DA-1234,
// and n of 1 gives an empty text. Quotes, punctuation such as '!' and bytes above ASCII are
// dropped; letters, digits, '-', '_' and space stay.
TEST(FlarmDatabases, FilterCopy) {
    struct Case {
        const char* src;
        size_t n;
        const char* out;
    } cases[] = {
        {"'D-1234'", 8, "D-1234"}, {"'DA-12345'", 8, "DA-1234"}, {"'a_b c!'", 10, "a_b c"},
        {"abc", 1, ""},            {"\xc3\xa4x", 4, "x"},         {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        char out[16];
        // Filling with 'z' first makes a missing terminator show up as trailing z's in the
        // comparison.
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(filter_copy(out, c.src, c.n), std::strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
}

// The type is read at the fixed index 7 and the trust flag at index 9, whatever the separators: in
// FFFFFFFFFF;A;1 both positions fall inside the address, so it is stored as type F, untrusted.
// Type A is stored too; whether it is sent is decided by the lookup.
TEST(FlarmDatabases, IcaoFlarmText) {
    const std::string text =
        "DD1234;F;0\n"     // glider, untrusted: kept
        "4B0001;A;0\n"     // not a glider
        "4B0002;A;1\n"     // trusted
        "4B0003;Z;1\n"     // Z is no type
        "4B0004;f;1\n"     // lower case is no type
        "000000;F;1\n"     // address 0
        "0x4B0005 A 1\n"   // hexadecimal prefix
        "FFFFFFFFFF;A;1\n" // past 32 bits: saturates as on the board
        "4B0006;B;1\r\n"   // CR stays in the line
        "short\n"
        "4B0007;A;1\n";    // after the short line: not read
    flarm_db_map db;
    flarm_db_parse(text.data(), text.size(), &db);
    struct Case {
        uint32_t address;
        char type;
        uint8_t trusted;
    } present[] = {{0xDD1234, 'F', 0}, {0x4B0001, 'A', 0}, {0x4B0002, 'A', 1}, {0xFFFFFFFF, 'F', 0}, {0x4B0006, 'B', 1}};
    for (const Case& c : present) {
        SCOPED_TRACE(c.address);
        ASSERT_EQ(db.count(c.address), 1u);
        EXPECT_EQ(db[c.address].type, c.type);
        EXPECT_EQ(db[c.address].trusted, c.trusted);
    }
    EXPECT_EQ(db.size(), 5u) << "0x4B0005 has its type at index 9, not 7";
    EXPECT_EQ(db.count(0x4B0007), 0u);

    // Without a final LF, and a text that is not terminated.
    db.clear();
    // Ten bytes with neither LF nor NUL: the parser must stop at the given length and still take
    // the last line.
    const char unterminated[] = {'D', 'D', '1', '2', '3', '4', ';', 'F', ';', '1'};
    flarm_db_parse(unterminated, sizeof unterminated, &db);
    EXPECT_EQ(db.size(), 1u);
}

// Fields in order: device type, address, model, registration, competition, then two Y/N fields and
// the type. An N in the seventh field, or its absence, sets no_track_restriction; an N in the
// sixth sets untracked. Type '1' maps to GLID, '2' and '3' to TRIN, '4' to R44, anything else to
// empty. Registration, competition and model are cut to 7, 3 and 21 characters.
TEST(FlarmDatabases, OgnLines) {
    struct Case {
        const char* legend;
        const char* line;
        bool taken;
        uint32_t address;
        const char* registration;
        const char* competition;
        const char* model;
        const char* type;
        uint8_t byte39;
        uint8_t byte40;
    };
    const std::vector<Case> cases = {
        {"eight fields", "'F','DD1234','LS-4','D-1234','XY','Y','Y','1'\n", true, 0xDD1234, "D-1234", "XY", "LS-4", "GLID", 0, 0},
        {"seven fields: no type", "'F','DD1234','LS-4','D-1234','XY','Y','N'\r\n", true, 0xDD1234, "D-1234", "XY", "LS-4", "", 1, 0},
        {"tow plane", "'O','DD5678','Duo Discus','D-KXYZ','T','N','Y','2'", true, 0xDD5678, "D-KXYZ", "T", "Duo Discus", "TRIN", 0, 1},
        {"'3' is a tow plane too", "'O','DD5678','x','D-KXYZ','T','Y','Y','3'", true, 0xDD5678, "D-KXYZ", "T", "x", "TRIN", 0, 0},
        {"helicopter", "'I','3D0001','R44','D-HXYZ','','Y','Y','4'", true, 0x3D0001, "D-HXYZ", "", "R44", "R44", 0, 0},
        {"type of four characters", "'F','DD1234','x','D-1234','','Y','Y','10'", true, 0xDD1234, "D-1234", "", "x", "", 0, 0},
        {"long values are cut", "'F','DD1234','ABCDEFGHIJKLMNOPQRSTUVWXYZ','DA-12345','ABCDE','Y','Y'", true, 0xDD1234,
         "DA-1234", "ABC", "ABCDEFGHIJKLMNOPQRSTU", "", 0, 0},
        {"six fields: field 6 missing", "'F','DD1234','x','D-1234','','Y'", true, 0xDD1234, "D-1234", "", "x", "", 1, 0},
        {"five fields", "'F','DD1234','x','D-1234',''", false, 0, "", "", "", "", 0, 0},
        {"comment", "#'F','DD1234','x','D-1234','','Y','Y','1'", false, 0, "", "", "", "", 0, 0},
        {"registration field of three characters", "'F','DD1234','x','D','','Y','Y'", false, 0, "", "", "", "", 0, 0},
        {"registration field of eleven characters", "'F','DD1234','x','D-123456789','','Y','Y'", false, 0, "", "", "", "", 0, 0},
        {"address 0", "'F','000000','x','D-1234','','Y','Y'", false, 0, "", "", "", "", 0, 0},
        {"address not hexadecimal", "'F','XYZ','x','D-1234','','Y','Y'", false, 0, "", "", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Copied into a writable string because the parser takes a char pointer into the line.
        std::string line = c.line;
        uint32_t address = 0;
        ogn_entry_t e;
        ASSERT_EQ(ogn_parse_line(&line[0], &address, &e), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(address, c.address);
        EXPECT_STREQ(e.registration, c.registration);
        EXPECT_STREQ(e.competition, c.competition);
        EXPECT_STREQ(e.model, c.model);
        EXPECT_STREQ(e.type, c.type);
        EXPECT_EQ(e.no_track_restriction, c.byte39);
        EXPECT_EQ(e.untracked, c.byte40);
    }
}

TEST(FlarmDatabases, OgnFile) {
    testing_support::TempDir dir;
    // Longer than the read buffer, so its tail would look like a second line if the loader did not
    // skip to the next LF.
    const std::string too_long = "'F','DD0001','" + std::string(600, 'x') + "','D-0001','','Y','Y'\n";
    // Exactly 511 characters and the LF: one line that fits the buffer.
    std::string fits = "'F','DD0002','','D-0002','','Y','Y',";
    // The prefix is 36 characters, so the padding brings the line to exactly 511 before its LF.
    fits += std::string(511 - fits.size(), ' ') + "\n";
    dir.write("ogn.csv", "#DEVICE_TYPE,DEVICE_ID\n" + ogn_line(0xDD1234, "'D-1234'") + too_long + fits +
                             "'F','DD0003','','D-0003','','Y','Y','4'");
    ogn_db().clear();
    EXPECT_EQ(captured([&] { EXPECT_EQ(ogn_db_load(dir.file("ogn.csv").c_str()), 0); }),
              "[i]OGN database loaded: 3 records\n");
    EXPECT_EQ(ogn_db().count(0xDD1234), 1u);
    EXPECT_EQ(ogn_db().count(0xDD0001), 0u) << "the rest of an overlong line must not be read as a line";
    EXPECT_EQ(ogn_db().count(0xDD0002), 1u);
    EXPECT_STREQ(ogn_db()[0xDD0003].type, "R44");
    // A missing file returns -1 and leaves the loaded records in place, as the size check shows.
    EXPECT_EQ(ogn_db_load(dir.file("missing.csv").c_str()), -1);
    EXPECT_EQ(ogn_db().size(), 3u);
    ogn_db().clear();
}

class FlarmLookup : public FlarmFixture {};

// A result of 1 means ignored; it is also written to byte 91 and clears the position flag. Types F
// or a trusted entry pass the first database, and an aircraft only in OGN passes. Without an OGN
// registration the callsign becomes XX plus the hex address, and an empty OGN type falls back to
// the aircraft type: 1 GLID, 2 TRIN, 3 R44.
TEST_F(FlarmLookup, DecidesWhatIsSent) {
    struct Case {
        const char* legend;
        bool in_db;
        char db_type;
        uint8_t trusted;
        bool in_ogn;
        ogn_entry_t ogn;
        uint8_t address_type;
        uint8_t aircraft_type;
        int result;
        const char* message;
        const char* callsign;
        const char* type_text;
        uint16_t kind;
    };
    const std::vector<Case> cases = {
        {"not a glider", true, 'A', 0, true, entry("D-1234"), 2, 1, 1, "Not a glider, will be ignored: dd1234/A\n", "", "",
         16},
        {"glider type F", true, 'F', 0, true, entry("D-1234", "TRIN"), 2, 1, 0, "", "D-1234", "TRIN", 16 | 4 | 8},
        {"trusted", true, 'A', 1, true, entry("D-1234"), 2, 3, 0, "", "D-1234", "R44", 16 | 4 | 8},
        {"only in OGN, no track restriction", false, 0, 0, true, entry("D-1234", "", 1), 1, 2, 0,
         "No Track Restriction: dd1234\n", "D-1234", "TRIN", 16 | 4 | 8},
        {"OGN entry without registration", false, 0, 0, true, entry(""), 1, 1, 0, "", "", "GLID", 16 | 4},
        {"no OGN entry", true, 'F', 0, false, entry(""), 2, 1, 1, "No OGN record, will be ignored: dd1234/F\n", "XXDD1234",
         "GLID", 16 | 4},
        {"in neither database", false, 0, 0, false, entry(""), 2, 2, 1, "No OGN record, will be ignored: dd1234/?\n",
         "XXDD1234", "TRIN", 16 | 4},
        {"address type 0 is not looked up in OGN", false, 0, 0, true, entry("D-1234"), 0, 1, 1,
         "No OGN record, will be ignored: dd1234/?\n", "XXDD1234", "GLID", 16 | 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        flarm_db().clear();
        ogn_db().clear();
        if (c.in_db) flarm_db()[0xDD1234] = flarm_db_entry_t{c.db_type, c.trusted};
        if (c.in_ogn) ogn_db()[0xDD1234] = c.ogn;
        feed_ac_record r;
        r.bytes[feed_layout::kPositionFlag] = 1;
        int result = -1;
        // Messages print the address in lower-case hex and the first database's type, or '?' when
        // it has none.
        EXPECT_EQ(captured([&] { result = flarm_lookup(r, 0xDD1234, c.aircraft_type, c.address_type); }), c.message);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(r.bytes[91], c.result);
        EXPECT_EQ(r.bytes[feed_layout::kPositionFlag], c.result ? 0 : 1);
        EXPECT_EQ(text(r, feed_layout::kCallsign, 8), c.callsign);
        EXPECT_EQ(text(r, 68, 5), c.type_text);
        EXPECT_EQ(r.u16(56), c.kind);
        EXPECT_EQ(get_le32(r.bytes + 58), 0xDD1234u);
        if (c.result == 0) {
            // On a sent record bytes 73 to 80 repeat the callsign.
            EXPECT_EQ(text(r, 73, 8), c.callsign);
        }
    }
}

class FlarmDatagram : public FlarmFixture {
protected:
    // Captures standard output so the lookup's messages do not reach the console.
    void process(const std::string& d) {
        captured([&] { flarm_process_datagram(ctx_, bytes(d), d.size()); });
    }
    flarm_context_t ctx_;
};

TEST_F(FlarmDatagram, RecordsOfKnownGlidersGoToTheList) {
    ogn_db()[0xDD1234] = entry("D-1234");
    ogn_db()[0xDD5678] = entry("D-5678", "TRIN");
    Fix a, b, unknown;
    b.address = 0xDD5678;
    unknown.address = 0xDD9999;
    // The third address is missing from OGN, so it gets a master record marked ignored but no
    // place in the write list.
    process(datagram({a, b, unknown}));

    const feed_ac_map& master = *feed_master_map();
    ASSERT_EQ(master.size(), 3u);
    EXPECT_EQ(write_list().size(), 2u);
    EXPECT_EQ(write_list().count(feed_key(0xDD9999)), 0u) << "an aircraft the OGN file lacks is never sent";
    const feed_ac_record& r = write_list().at(feed_key(0xDD1234));
    EXPECT_EQ(r.identity(), 0xDD1234u);
    EXPECT_EQ(r.bytes[0], 0);
    EXPECT_EQ(r.flags() & (feed_layout::kFlagIdentity32 | feed_layout::kFlagAltitude25), 0);
    EXPECT_EQ(r.u16(feed_layout::kAltitude), 5280);
    EXPECT_EQ(r.bytes[88], 1);
    EXPECT_EQ(r.bytes[91], 0);
    EXPECT_EQ(get_le32(r.bytes + 196), 3u);
    EXPECT_EQ(text(r, feed_layout::kCallsign, 8), "D-1234");
    EXPECT_EQ(master.at(feed_key(0xDD9999)).bytes[91], 1);

    // The next datagram updates the same master records.
    a.altitude_m = 0;
    // Only one record this time; the master map keeps all three and the altitude code drops to
    // 2000 as for 0 m.
    process(datagram({a}));
    EXPECT_EQ(feed_master_map()->size(), 3u);
    EXPECT_EQ(write_list().at(feed_key(0xDD1234)).u16(feed_layout::kAltitude), 2000);
}

TEST_F(FlarmDatagram, MalformedDatagramsAndSkippedRecordsLeaveTheMapsAlone) {
    ogn_db()[0xDD1234] = entry("D-1234");
    const std::string one = record(Fix());
    // 31 bytes is short of one record and 48 is not a whole number of records, so both datagrams
    // are refused before any record is read.
    process(one.substr(0, 31));
    process(one + one.substr(0, 16));
    Fix grounded;
    grounded.state = 1;
    process(datagram({grounded}));
    EXPECT_TRUE(feed_master_map()->empty());
    EXPECT_TRUE(write_list().empty());

    // With the ground setting on, the same grounded record is sent, here with status 9.
    g_feed_state.ground = 1;
    process(datagram({grounded}));
    ASSERT_EQ(write_list().size(), 1u);
    EXPECT_EQ(write_list().begin()->second.status(), 9);
}

TEST_F(FlarmDatagram, NoNewMasterRecordPastTheBound) {
    // Two master records at most; a third new address is not added, while records already present
    // keep updating.
    ctx_.master_limit = 2;
    std::vector<Fix> fixes(3);
    for (size_t i = 0; i < fixes.size(); ++i) {
        fixes[i].address = 0xDD0001 + static_cast<uint32_t>(i);
        ogn_db()[fixes[i].address] = entry("D-0001");
    }
    process(datagram(fixes));
    EXPECT_EQ(feed_master_map()->size(), 2u);
    EXPECT_EQ(feed_master_map()->count(feed_key(0xDD0003)), 0u);
    // Known aircraft still move.
    fixes[0].altitude_m = 2000;
    process(datagram(fixes));
    EXPECT_EQ(feed_master_map()->size(), 2u);
    // 2000 m is 6561.7 ft, truncated to 6561 and placed on the same 2000 offset as in the
    // conversions.
    EXPECT_EQ(feed_master_map()->at(feed_key(0xDD0001)).u16(feed_layout::kAltitude), 2000 + 6561);
}

TEST_F(FlarmDatagram, SwapsOnceTheIntervalHasPassed) {
    ogn_db()[0xDD1234] = entry("D-1234");
    ctx_.callback = record_event;
    // The first datagram sets the interval's start, so nothing is swapped or reported yet.
    process(datagram({Fix()}));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(feed_ready_list(), nullptr);
    // Moving the test clock by the configured five-second interval lets the next datagram swap the
    // lists and report one master record and one list record.
    feed_test::advance_seconds(5);
    process(datagram({Fix()}));
    ASSERT_NE(feed_ready_list(), nullptr);
    EXPECT_EQ(feed_ready_list()->size(), 1u);
    EXPECT_EQ(events(), (std::vector<std::pair<int, uint32_t>>{{feed_event::kMasterRecords, 1}, {feed_event::kListRecords, 1}}));
}
