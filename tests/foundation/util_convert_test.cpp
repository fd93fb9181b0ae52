/*
 * Tests conversion helpers from util and bytes: big-endian 16-bit reads and host conversion, hex
 * text to bytes, per-byte formatting, bearing and distance between two points, reversing a
 * heading, formatting and parsing UTC time, and wall-clock seconds. Failures are thrown as C
 * string messages, which the tests match exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/util.h"

TEST(ByteOrder, SixteenBitConversions) {
    EXPECT_EQ(get_be16(reinterpret_cast<const uint8_t*>("\x12\x34")), 0x1234);
    // The parentheses call the functions by name, so any function-like macro of the same name is
    // not expanded.
    uint16_t be = (util::htobe16)(0x1234);
    uint8_t bytes[2];
    std::memcpy(bytes, &be, 2);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ((util::be16toh)(be), 0x1234);
    // The marker read back decides: as 0x1234 nothing moves, swapped the
    // bytes are swapped, anything else is an impossible host.
    EXPECT_EQ(util::byte_order_detail::order16(0x1234, 0xabcd), 0xabcd);
    EXPECT_EQ(util::byte_order_detail::order16(0x3412, 0xabcd), 0xcdab);
    try {
        // 0x1212 is neither byte order, so order16 throws.
        util::byte_order_detail::order16(0x1212, 1);
        FAIL() << "an unknown marker must throw";
    } catch (const char* e) {
        EXPECT_STREQ(e, "htobe16 - bad endian");
    }
}

// Digits are read in pairs, in either case, one byte per pair, and an odd last digit is dropped:
// "123" gives one byte and "7" none. A non-hex character anywhere throws, even in that dropped
// last place, as "12G" shows.
TEST(HexToBin, Table) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"00ff", std::string("\x00\xff", 2)},
        {"AbCd", "\xab\xcd"},
        {"123", "\x12"},
        {"7", ""},
        {"8d4840d6", "\x8d\x48\x40\xd6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::hex_to_bin(c.text), c.bytes);
    }
    for (const char* bad : {"0g", "12 4", "x", "12G", "-1"}) {
        SCOPED_TRACE(bad);
        try {
            util::hex_to_bin(bad);
            ADD_FAILURE() << "must throw";
        } catch (const char* e) {
            EXPECT_STREQ(e, "hex_to_bin - illegal hex char");
        }
    }
}

TEST(FormatBytes, EachByteWithTheCallersFormat) {
    // The format is applied to each byte's unsigned value in turn, and the pieces are joined.
    EXPECT_EQ(util::format_bytes(std::string("\x00\x7f\xff", 3), "%02x"), "007fff");
    EXPECT_EQ(util::format_bytes("ab", "%u,"), "97,98,");
    EXPECT_EQ(util::format_bytes("", "%02X"), "");
    // A piece is cut at 64 characters, never past its buffer.
    std::string wide = util::format_bytes("\x01\x02", "%0100u");
    // "%0100u" asks for 100 characters per byte, so each piece keeps only its first 64, all zeros
    // here.
    EXPECT_EQ(wide, std::string(64, '0') + std::string(64, '0'));
}

// bearing takes the two latitudes and the longitude difference in degrees and returns whole
// degrees from 0 to 359, so a course just west of north wraps to 359. When the pointer is not
// null, it also writes the distance in nautical miles: about 60.1 for one degree along a meridian
// or the equator, checked to within 0.5%.
TEST(Bearing, DirectionsAndDistance) {
    struct Case {
        const char* legend;
        double lat1, lat2, dlon;
        int bearing;
        double nm;  // < 0: not checked
    };
    const std::vector<Case> cases = {
        {"due north along a meridian", 50.0, 51.0, 0.0, 0, 60.1},
        {"due south", 51.0, 50.0, 0.0, 180, 60.1},
        {"east along the equator", 0.0, 0.0, 1.0, 90, 60.1},
        {"west along the equator", 0.0, 0.0, -1.0, 270, 60.1},
        {"north-east", 0.0, 1.0, 1.0, 44, -1},
        {"south-west", 0.0, -1.0, -1.0, 224, -1},
        {"KRK to LAX", 50.06139, 34.052223, -138.18, 326, 5296.0},
        {"just west of north", 50.0, 51.0, -0.0001, 359, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        double nm = -1;
        EXPECT_EQ(util::bearing(c.lat1, c.lat2, c.dlon, -1, &nm), c.bearing);
        if (c.nm >= 0) {
            EXPECT_NEAR(nm, c.nm, c.nm * 0.005);
        }
        EXPECT_EQ(util::bearing(c.lat1, c.lat2, c.dlon, -1, nullptr), c.bearing);
    }
    double nm = -1;
    // For the same point twice, the fourth argument comes back unchanged and the distance is 0.
    EXPECT_EQ(util::bearing(50.0, 50.0, 0.0, -7, &nm), -7);
    EXPECT_NEAR(nm, 0.0, 1e-9);
    // A separation this small also gives back the fourth argument.
    EXPECT_EQ(util::bearing(50.0, 50.0000001, 0.0000001, 123, nullptr), 123);
}

TEST(ReverseHeading, Table) {
    // The reverse is the heading plus 180, wrapped into 0 to 359.
    const std::vector<std::pair<int, int>> cases = {{0, 180}, {90, 270}, {179, 359}, {180, 0}, {359, 179}};
    for (const auto& c : cases) EXPECT_EQ(util::reverse_heading(c.first), c.second) << c.first;
}

TEST(Gmtime, FormatsUtcWithinItsBuffer) {
    EXPECT_EQ(util::gmtime(1700000000, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
    // 86400 is one day after the epoch, so it is day 002 of its year.
    EXPECT_EQ(util::gmtime(86400, "%j"), "002");
    // Past 2038 also where long is 32 bits.
    EXPECT_EQ(util::gmtime(4102444800LL, "%Y"), "2100");
    const time_t before = std::time(nullptr);
    // A time of 0 is formatted as the current time rather than the epoch.
    std::string now = util::gmtime(0, "%Y");
    EXPECT_GE(std::stoi(now), 2024);
    (void)before;
    // 64 characters fit, 65 do not.
    EXPECT_EQ(util::gmtime(1, std::string(64, 'x').c_str()), std::string(64, 'x'));
    try {
        util::gmtime(1, std::string(65, 'x').c_str());
        FAIL() << "an overlong result must throw";
    } catch (const char* e) {
        EXPECT_STREQ(e, "gmtime - strftime failed");
    }
}

TEST(Gmtime, UnrepresentableTimeThrows) {
    // The year of INT64_MAX seconds does not fit, so gmtime_r fails. The helper prints a line
    // starting with "[e]" to stdout before throwing, and that line is captured here.
    testing::internal::CaptureStdout();
    try {
        util::gmtime(static_cast<time_t>(INT64_MAX), "%Y");
        ADD_FAILURE() << "must throw";
    } catch (const char* e) {
        EXPECT_STREQ(e, "gmtime - gmtime_r failed");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[e]gmtime_t(9223372036854775807) failed\n");
}

// parse_time reads the first length characters with the format as UTC and returns 0 unless the
// format uses exactly those characters. So 19 characters of a longer text parse, 24 leave " rest"
// over, and a format needing more than the text fails.
TEST(ParseTime, WholeTextOnly) {
    struct Case {
        const char* text;
        const char* format;
        size_t length;
        long long seconds;
    };
    const std::vector<Case> cases = {
        {"2023-11-14 22:13:20", "%Y-%m-%d %H:%M:%S", 19, 1700000000},
        {"1970-01-02", "%Y-%m-%d", 10, 86400},
        {"2100-01-01", "%Y-%m-%d", 10, 4102444800LL},
        {"2023-11-14 22:13:20 rest", "%Y-%m-%d %H:%M:%S", 19, 1700000000},
        {"2023-11-14 22:13:20 rest", "%Y-%m-%d %H:%M:%S", 24, 0},
        {"2023-11-14", "%Y-%m-%d %H", 10, 0},
        {"garbage", "%Y", 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<long long>(util::parse_time(c.text, c.format, c.length)), c.seconds);
    }
}

// The value is seconds with a fraction, within 2 s of time(), and it does not go backwards between
// two calls.
TEST(Gettimeofday, SecondsWithFraction) {
    double a = util::gettimeofday();
    EXPECT_NEAR(a, static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_GE(util::gettimeofday(), a);
}
