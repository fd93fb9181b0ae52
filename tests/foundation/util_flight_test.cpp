/*
 * Table tests for util's flight-number and registration text helpers: airline prefixes,
 * leading-zero removal, splitting into airline and number, registration cleanup and small string
 * utilities. Where a helper logs, the captured standard output is compared exactly, and an empty
 * expectation means nothing may be printed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/util.h"

namespace {
// Runs f with standard output captured and returns what it printed.
std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(FlightText, PrefixChecks) {
    struct Case {
        const char* text;
        const char* prefix;
        bool alpha_suffix;
        bool known;
    };
    // BAW123 has a prefix but is not known while WZZ123 is. Lowercase text, four letters, or two
    // characters before a digit give no prefix.
    const std::vector<Case> cases = {
        {"BAW", "BAW", false, false},       {"BAW123", "BAW", false, false},  {"BAW12A", "BAW", true, true},
        {"BAW1A", "BAW", true, true},       {"BAWA", "", false, false},       {"BA1", "", false, false},
        {"BAW A", "BAW", true, true},       {"BAW-12", "BAW", false, false},  {"baw12a", "", false, false},
        {"WZZ123", "WZZ", false, true},     {"WZ", "", false, false},         {"", "", false, false},
        {"EZY12AB", "EZY", true, true},     {"ABCDEF", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::airline_prefix(c.text), c.prefix);
        EXPECT_EQ(util::has_alpha_suffix(c.text), c.alpha_suffix);
        EXPECT_EQ(util::has_known_prefix(c.text), c.known);
    }
}

TEST(FlightText, NormalizeFlight) {
    struct Case {
        const char* text;
        const char* out;
        const char* printed;
    };
    // Zeros after the designator are dropped, keeping one when all are zero: BAW000 becomes BAW0.
    // U20123 becomes U2123 with U2 as designator, while U21002 keeps its inner zeros. A one-letter
    // designator is logged, and A0012 loses only one zero.
    const std::vector<Case> cases = {
        {"BAW0012", "BAW12", ""},
        {"KL0643", "KL643", ""},
        {"BAW12", "BAW12", ""},
        {"0012", "0012", ""},
        {"BAW000", "BAW0", ""},
        {"BAW", "BAW", ""},
        {"9W0123", "9W123", ""},
        {"U20123", "U2123", ""},
        {"U21002", "U21002", ""},
        {"A0012", "A012", "[d]normalize_flight - skipping second digit char in 'A0012'\n"},
        {"A0", "A0", "[d]normalize_flight - skipping second digit char in 'A0'\n"},
        {"A", "A", ""},
        {"", "", ""},
        {"B-A00", "B-A0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(captured([&] { out = util::normalize_flight(c.text); }), c.printed);
        EXPECT_EQ(out, c.out);
    }
}

TEST(FlightText, SplitFlight) {
    struct Case {
        const char* text;
        bool split;
        const char* airline;
        const char* number;
    };
    // When the result is false both outputs keep their x and y sentinels. Lowercase in BAw12 and a
    // letter right after the designator in BAWA1 both fail.
    const std::vector<Case> cases = {
        {"BA12", true, "BA", "12"},   {"BAW12", true, "BAW", "12"}, {"U2123", true, "U2", "123"},
        {"BA1", true, "BA", "1"},     {"BAW", false, "x", "y"},     {"BA", false, "x", "y"},
        {"BAW1A", true, "BAW", "1A"}, {"BAWA1", false, "x", "y"},   {"BAw12", false, "x", "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string airline = "x", number = "y";
        EXPECT_EQ(util::split_flight(c.text, &airline, &number), c.split);
        EXPECT_EQ(airline, c.airline);
        EXPECT_EQ(number, c.number);
    }
}

TEST(FlightText, SanitizeReg) {
    struct Case {
        const char* reg;
        uint32_t address;
        const char* out;
        const char* dash_free;
        const char* printed;
    };
    // A registration of only dashes is cleared, and only the longer one is logged with the address
    // in hex. dash_free is overwritten in every case, even to empty.
    const std::vector<Case> cases = {
        {"G-ABCD", 0x400001, "G-ABCD", "GABCD", ""},
        {"N123", 0, "N123", "N123", ""},
        {"--", 0x4ca2d1, "", "", "[i]util::sanitize_reg() - clearing junk reg '--' for 0x4ca2d1\n"},
        {"-", 0, "", "", ""},
        {"", 0x123, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        std::string out, dash_free = "old";
        EXPECT_EQ(captured([&] { out = util::sanitize_reg(c.reg, &dash_free, c.address); }), c.printed);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(dash_free, c.dash_free);
    }
}

TEST(FlightText, SmallTextHelpers) {
    EXPECT_EQ(util::strip_dashes("a-b--c-"), "abc");
    // Only spaces are trimmed, so the trailing tab stays.
    EXPECT_EQ(util::trim_spaces("  a b \t "), "a b \t");
    EXPECT_EQ(util::trim_spaces("   "), "");
    EXPECT_EQ(util::trim_spaces(""), "");
    EXPECT_EQ(util::quote("it"), "'it'");
    EXPECT_EQ(util::quote(""), "''");
    const std::vector<std::pair<const char*, const char*>> unquoted = {
        {"'it'", "it"}, {"''", ""}, {"'", ""}, {"it", ""}, {"'it", ""}, {"it'", ""}, {"'a'b'", "a'b"}};
    for (const auto& u : unquoted) EXPECT_EQ(util::unquote(u.first), u.second) << u.first;
    const char field[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EXPECT_EQ(util::from_field(field, 8), "ABCDEFGH");
    EXPECT_EQ(util::from_field(field, 3), "ABC");
    // from_field stops at the first NUL within the length, and at the length when there is none.
    EXPECT_EQ(util::from_field("AB\0CD", 5), "AB");
    EXPECT_EQ(util::mes_or_kno("MES"), "MES");
    // The comparison is case-sensitive: anything but MES, including empty, gives KNO.
    EXPECT_EQ(util::mes_or_kno("mes"), "KNO");
    EXPECT_EQ(util::mes_or_kno(""), "KNO");
}

