// Airport-code tables and the tracker clients' text functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/airport_codes.h"
#include "support/test_support.h"

namespace {

// Fixture that empties the airport-code tables before and after each test, so codes loaded from a
// file or stored by a lookup in one test cannot satisfy the checks of the next.
class AirportCodes : public ::testing::Test {
protected:
    void SetUp() override { airport_codes_clear(); }
    void TearDown() override { airport_codes_clear(); }

    // Runs f with standard output captured; the flush moves anything printf still holds in its
    // buffer into the capture before it is read back, so a report line is not lost or counted
    // against a later call.
    static std::string captured(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        f();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

// An unknown code beginning with K is answered without that letter ("KJFK" gives "JFK"), and any
// other unknown code is answered as given. The first lookup reports it and stores only the ICAO
// side, so the second lookup is silent and "JFK" never becomes a known IATA code. Empty and null
// give the empty text.
TEST_F(AirportCodes, UnknownIcaoCodeIsReportedOnceAndAnsweredWithoutTheUsPrefix) {
    std::string first, second;
    std::string out = captured([&] { first = airport_iata("KJFK"); });
    EXPECT_EQ(first, "JFK");
    EXPECT_EQ(out, "[d]IATA unknown for KJFK\n");
    out = captured([&] { second = airport_iata("KJFK"); });
    EXPECT_EQ(second, "JFK");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(airport_has_icao("KJFK"));
    EXPECT_FALSE(airport_has_iata("JFK"));

    out = captured([&] { first = airport_iata("EDDF"); });
    EXPECT_EQ(first, "EDDF");
    EXPECT_EQ(airport_iata(""), "");
    EXPECT_EQ(airport_iata(nullptr), "");
    EXPECT_FALSE(airport_has_icao(""));
    EXPECT_FALSE(airport_has_iata(nullptr));
}

// The reverse lookup has no fallback: an unknown IATA code is reported and answered with the empty
// text, while an empty code is answered without a report.
TEST_F(AirportCodes, UnknownIataCodeGivesTheEmptyText) {
    std::string r = "x";
    EXPECT_EQ(captured([&] { r = airport_icao("ZZZ"); }), "[d]ICAO unknown for ZZZ\n");
    EXPECT_EQ(r, "");
    EXPECT_EQ(captured([&] { r = airport_icao(""); }), "");
    EXPECT_EQ(r, "");
}

// Each case starts from a cleared table; pairs is what airport_codes_load returns, every known
// pair must resolve both ways, and every absent code must stay unknown. For the over-long code,
// neither "EDDFXX" nor its five-character prefix may be stored. A missing file gives -1.
TEST_F(AirportCodes, FileLoadsPairsUntilTheFirstLineWithoutTwoCodes) {
    struct Case {
        const char* legend;
        const char* text;
        int pairs;
        std::vector<std::pair<const char*, const char*>> known;  // ICAO, IATA
        std::vector<const char*> absent_icao;
    };
    const std::vector<Case> cases = {
        {"three pairs, blanks and tabs", "EGLL LHR\n  EDDF\tFRA\nLFPG   CDG\n", 3,
         {{"EGLL", "LHR"}, {"EDDF", "FRA"}, {"LFPG", "CDG"}}, {}},
        {"CR line ends and a last line without LF", "EGLL LHR\r\nEDDF FRA", 2, {{"EGLL", "LHR"}, {"EDDF", "FRA"}}, {}},
        {"a lone code ends reading: codes never pair across lines", "EGLL LHR\nEDDF\nFRA LFPG\nLFPG CDG\n", 1,
         {{"EGLL", "LHR"}}, {"EDDF", "FRA", "LFPG"}},
        {"a code over five characters ends reading", "EGLL LHR\nEDDFXX FRA\nLFPG CDG\n", 1, {{"EGLL", "LHR"}},
         {"EDDFXX", "EDDFX", "LFPG"}},
        {"five characters are a code", "ABCDE VWXYZ\n", 1, {{"ABCDE", "VWXYZ"}}, {}},
        {"an empty line ends reading", "EGLL LHR\n\nLFPG CDG\n", 1, {{"EGLL", "LHR"}}, {"LFPG"}},
        {"a later pair overwrites", "EGLL LHR\nEGLL LGW\n", 2, {{"EGLL", "LGW"}}, {}},
        {"text after the second code is ignored", "EGLL LHR London Heathrow\n", 1, {{"EGLL", "LHR"}}, {}},
        {"empty file", "", 0, {}, {"EGLL"}},
    };
    testing_support::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Without this clear, pairs from an earlier case could pass this case's checks.
        airport_codes_clear();
        dir.write("codes.txt", c.text);
        EXPECT_EQ(airport_codes_load(dir.file("codes.txt").c_str()), c.pairs);
        for (const auto& k : c.known) {
            EXPECT_TRUE(airport_has_icao(k.first)) << k.first;
            EXPECT_TRUE(airport_has_iata(k.second)) << k.second;
            EXPECT_EQ(airport_iata(k.first), k.second);
            EXPECT_EQ(airport_icao(k.second), k.first);
        }
        for (const char* a : c.absent_icao) EXPECT_FALSE(airport_has_icao(a)) << a;
    }
    EXPECT_EQ(airport_codes_load(dir.file("missing.txt").c_str()), -1);
}

// A 1000-character tail must not be read as further lines, so the pair after it still loads and
// the count is 2.
TEST_F(AirportCodes, LongLineIsOneLine) {
    testing_support::TempDir dir;
    dir.write("codes.txt", "EGLL LHR " + std::string(1000, 'x') + "\nEDDF FRA\n");
    EXPECT_EQ(airport_codes_load(dir.file("codes.txt").c_str()), 2);
    EXPECT_TRUE(airport_has_icao("EDDF"));
}

// Of 5000 distinct unknown codes, only the first 4096 (Q0000 to Q4095) stay stored. Each lookup
// prints a report line, so that output is captured and thrown away.
TEST_F(AirportCodes, UnknownCodesAreStoredOnlyUpToABound) {
    ::testing::internal::CaptureStdout();
    char code[16];
    for (int i = 0; i < 5000; ++i) {
        std::snprintf(code, sizeof code, "Q%04d", i);
        ASSERT_EQ(airport_iata(code), code);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(airport_has_icao("Q0000"));
    EXPECT_TRUE(airport_has_icao("Q4095"));
    EXPECT_FALSE(airport_has_icao("Q4096"));
    std::string past;
    // "KQ4999" loses its K and becomes "Q4999", which was never stored, so it is reported again.
    EXPECT_EQ(captured([&] { past = airport_iata("KQ4999"); }), "[d]IATA unknown for KQ4999\n");
    EXPECT_EQ(past, "Q4999");  // the answer is the same past the bound
}

// parse_decimal reads at most n leading digits and stops at the first non-digit, so "12345" with n
// 3 gives 123. It gives 0 when no digit leads, so a sign is not accepted, and it stops at
// INT64_MAX on overflow.
TEST(TextFunctions, ParseDecimal) {
    struct Case {
        const char* text;
        size_t n;
        int64_t value;
    } cases[] = {
        {"123abc", 6, 123},
        {"x1", 2, 0},
        {"123", 0, 0},
        {"12345", 3, 123},
        {"", 1, 0},
        {"-5", 2, 0},
        {"1700000000", 10, 1700000000},
        {"99999999999999999999999", 23, INT64_MAX},
        {"9223372036854775807", 19, INT64_MAX},
        {"9223372036854775806", 19, INT64_MAX - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal(c.text, c.n), c.value);
    }
    EXPECT_EQ(parse_decimal(nullptr, 4), 0);
}

TEST(TextFunctions, KeepUpperAlnumAndFindLineEnd) {
    struct Case {
        const char* text;
        const char* kept;
    } kept[] = {{"ab-C1 d", "C1"}, {"", ""}, {"ABC123", "ABC123"}, {"\xc3\x84Z\x7f", "Z"}};
    for (const Case& c : kept) {
        SCOPED_TRACE(c.text);
        std::string s = c.text;
        EXPECT_STREQ(keep_upper_alnum(&s[0]), c.kept);
    }

    struct End {
        const char* text;
        // The offset of the first CR or LF: "a\rb" gives 1, and a text with neither gives no
        // pointer.
        long at;  // -1: none
    } ends[] = {{"abc\r\n", 3}, {"abc\ndef\r", 3}, {"\n", 0}, {"", -1}, {"abc", -1}, {"a\rb", 1}};
    for (const End& e : ends) {
        SCOPED_TRACE(e.text);
        const char* p = find_line_end(e.text);
        EXPECT_EQ(p == nullptr ? -1 : p - e.text, e.at);
    }
    EXPECT_EQ(find_line_end(nullptr), nullptr);
}

}  // namespace
