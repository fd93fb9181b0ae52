/*
 * Tests for the util helpers, most of them driven by a table of inputs and expected results that
 * are fed through one call each. The helpers under test cover distance_nm, path expansion against
 * HOME and the program's directory, pid file writing, fast and checked decimal reading, base64,
 * hex digits, in-place splitting, bounded copying, UTF-8 repair and control filtering, and
 * starting child processes through the shell or directly. Some tests change process-wide state:
 * HOME, the ArgsData singleton or the command runner. Each of them puts that state back before it
 * ends, so later tests find it unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/util.h"
#include "support/planted.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;

// Casting to int drops the fraction, so the check passes for any float rounding that stays inside
// the same whole number.
TEST(DistanceNm, StartupSelfTestValue) {
    EXPECT_EQ(static_cast<int>(util::distance_nm(50.06139f, 34.052223f, -138.18f)), 5296);
}

// The same point given twice, at latitudes from the equator to near the pole, must give a distance
// below 0.1 and never NaN.
TEST(DistanceNm, IdenticalPositionsGiveZeroNotNan) {
    const float lats[] = {0.0f, 12.345f, 51.4775f, -33.9f, 89.99f, 37.6188f};
    for (float lat : lats) {
        float d = util::distance_nm(lat, lat, 0.0f);
        EXPECT_FALSE(std::isnan(d)) << lat;
        EXPECT_LT(d, 0.1f) << lat;
    }
}

namespace {
// Fixture for expand_path, which reads HOME and the program's argv[0] from the ArgsData singleton.
// It records HOME before each test and restores it afterwards, so a test can set HOME freely.
class ExpandPath : public ::testing::Test {
protected:
    void SetUp() override {
        // A null result is kept apart from an empty HOME, so TearDown can unset the variable
        // instead of setting it to "".
        const char* h = std::getenv("HOME");
        had_home_ = h != nullptr;
        if (h) home_ = h;
    }
    void TearDown() override {
        if (had_home_)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
        // Clears the argv installed by program(), which points into this fixture and would dangle
        // once the fixture is destroyed.
        ArgsData::instance()->reset();
    }
    // Installs p as a one-element argv. prog_ owns the characters so that argv_[0] stays valid
    // while the fixture lives, and the null argv_[1] ends the list as in a real argv.
    void program(const char* p) {
        prog_ = p;
        argv_[0] = const_cast<char*>(prog_.c_str());
        argv_[1] = nullptr;
        ArgsData::instance()->argv = argv_;
        ArgsData::instance()->argc = 1;
    }
    std::string prog_;
    char* argv_[2] = {nullptr, nullptr};
    bool had_home_ = false;
    std::string home_;
};
}  // namespace

TEST_F(ExpandPath, Cases) {
    testing_support::TempDir dir;
    setenv("HOME", "/nonexistent-home", 1);
    program("/usr/bin/prog");
    EXPECT_EQ(util::expand_path("~/x"), "/nonexistent-home/x");
    // A path starting with "./", or with no slash at all, is taken relative to the directory of
    // argv[0] (here /usr/bin), not the current directory.
    EXPECT_EQ(util::expand_path("./x"), "/usr/bin/x");
    EXPECT_EQ(util::expand_path("x"), "/usr/bin/x");
    // An absolute path comes back as given, ".." included: it is neither normalized nor checked
    // for existence.
    EXPECT_EQ(util::expand_path("/nonexistent/../a"), "/nonexistent/../a");

    // With a trailing slash on HOME, "~" alone expands to the directory without that slash.
    setenv("HOME", (dir.path() + "/").c_str(), 1);
    EXPECT_EQ(util::expand_path("~"), dir.path());

    // An empty HOME gives an empty result, not "/x".
    setenv("HOME", "", 1);
    EXPECT_EQ(util::expand_path("~/x"), "");

    // A HOME beginning with "~" is taken once, as a relative path beside
    // the program, not expanded again without end.
    setenv("HOME", "~", 1);
    EXPECT_EQ(util::expand_path("~/x"), "/usr/bin/~/x");
    setenv("HOME", "~/h", 1);
    EXPECT_EQ(util::expand_path("~"), "/usr/bin/~/h/");

    // An argv[0] with no slash gives no program directory, so relative names stay relative to the
    // current directory as "./x".
    program("prog");
    EXPECT_EQ(util::expand_path("x"), "./x");
    // Started through PATH: "./x" is beside the current directory, not "/x".
    EXPECT_EQ(util::expand_path("./x"), "./x");
}

// The file holds the pid as bare digits with no newline. A path inside a missing directory makes
// the call return false.
TEST(WritePidFile, WritesDecimalPidWithoutNewline) {
    testing_support::TempDir dir;
    ASSERT_TRUE(util::write_pid_file(dir.file("p").c_str()));
    EXPECT_EQ(dir.read("p"), std::to_string(getpid()));
    EXPECT_FALSE(util::write_pid_file("/nonexistent-dir/p"));
}

// The pid file's name is a setting: root must not write another file
// through whatever a user put under that name.
TEST(WritePidFile, NotThroughANameLeadingElsewhere) {
    using testing_support::Planted;
    // plantable picks, from these kinds, the ones that can be set up here. Each pass plants one of
    // them in a fresh directory under the pid file's name.
    for (Planted what : testing_support::plantable(
             {Planted::kSymlink, Planted::kDanglingSymlink, Planted::kHardLink, Planted::kReadFifo, Planted::kOthersFile})) {
        SCOPED_TRACE(testing_support::legend(what));
        testing_support::TempDir dir;
        testing_support::Victim victim(dir);
        ASSERT_TRUE(victim.plant(what, dir.file("kestrad.pid")));
        // Every planted kind must be refused, and whatever the name leads to must be left as it
        // was.
        EXPECT_FALSE(util::write_pid_file(dir.file("kestrad.pid").c_str()));
        EXPECT_TRUE(victim.unchanged());
    }
}

// Each text goes through both the float and the double fast readers, pinning how they treat edge
// inputs as well as typical latitudes, longitudes and altitudes.
TEST(FastDecimal, Table) {
    struct Case {
        const char* legend;
        const char* text;
        float f;
        double d;
    };
    // The odd rows can be traced digit by digit. For "12a", 'a' counts as 97 - 48 = 49, giving 12
    // * 10 + 49 = 169. The float reader keeps its digits in 32 bits, so 4294967296 wraps to 0 and
    // 2147483648 to -2147483648, while the double reader gets both right.
    const Case cases[] = {
        {"negative with fraction", "-12.5", -12.5f, -12.5},
        {"plus sign skipped", "+7", 7.0f, 7.0},
        {"point and nothing after it", "3.", 3.0f, 3.0},
        {"eighth fraction digit ignored", "0.12345678", 0.1234567f, 0.1234567},
        {"no validation", "12a", 169.0f, 169.0},
        {"empty", "", 0.0f, 0.0},
        {"lone minus", "-", -0.0f, -0.0},
        {"altitude", "37025", 37025.0f, 37025.0},
        {"latitude", "51.4775", 51.4775f, 51.4775},
        {"negative longitude", "-0.4614", -0.4614f, -0.4614},
        {"float wraps at 32 bits", "4294967296", 0.0f, 4294967296.0},
        {"float wraps negative", "2147483648", -2147483648.0f, 2147483648.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_FLOAT_EQ(util::atof_fast(c.text), c.f);
        EXPECT_DOUBLE_EQ(util::atod_fast(c.text), c.d);
    }
    // A byte above 0x7f counts unsigned on every platform, as on the board.
    EXPECT_FLOAT_EQ(util::atof_fast("\xb0"), 128.0f);
}

// Numbers from a server's reply: what the fast reader would turn into
// garbage is refused, what it reads well keeps its float to the bit.
TEST(FiniteFloat, Table) {
    // Written to v before each call, so a refusal that still changed v is caught.
    const float kRefused = -12345.0f;  // left in place on refusal
    // taken says whether finite_float accepts the whole text, and f is then the exact float
    // expected.
    struct Case {
        const char* legend;
        std::string text;
        bool taken;
        float f;  // when taken
    };
    // Inside the fast reader's range, the expected value is whatever atof_fast gives, so
    // finite_float must match it bit for bit there. The limit counts all digits read, with the
    // point ignored: 214.7483647 has the ten digits of 2147483647 and is taken, while 214.7483648
    // is refused like 2147483648. Rows with an exponent expect the plain float of the number.
    const Case cases[] = {
        {"latitude", "52.3", true, util::atof_fast("52.3")},
        {"negative longitude", "-4.25", true, util::atof_fast("-4.25")},
        {"range", "350", true, 350.0f},
        {"plus sign", "+7", true, 7.0f},
        {"point and nothing after it", "3.", true, 3.0f},
        {"point first", ".5", true, 0.5f},
        {"eighth fraction digit ignored, as ever", "0.12345678", true, util::atof_fast("0.12345678")},
        {"many fraction digits", "52.3000000000000000000000001", true, util::atof_fast("52.3")},
        {"largest the fast reader holds", "2147483647", true, util::atof_fast("2147483647")},
        {"largest the fast reader holds, with fraction", "214.7483647", true, util::atof_fast("214.7483647")},
        {"largest the fast reader holds, negative", "-2147483647", true, -2147483647.0f},
        {"beyond the fast reader: it would wrap negative", "2147483648", false, 0},
        {"beyond the fast reader through fraction digits", "214.7483648", false, 0},
        {"beyond the fast reader, negative: it would come out positive", "-2147483648", false, 0},
        {"huge digit string", "99999999999999999999999999999", false, 0},
        {"digits beyond a double", std::string(400, '9'), false, 0},
        {"exponent", "1e2", true, 100.0f},
        {"exponent with fraction and sign", "-2.5E-1", true, -0.25f},
        {"exponent, point first", ".5e1", true, 5.0f},
        {"finite double, float overflow", "1e39", false, 0},
        {"finite double, negative float overflow", "-1e39", false, 0},
        {"largest float", "3.4028234e38", true, 3.4028234e38f},
        {"double overflow", "1e400", false, 0},
        {"negative double overflow", "-1e400", false, 0},
        {"underflow is zero", "1e-400", true, 0.0f},
        {"nan", "nan", false, 0},
        {"NaN", "NaN", false, 0},
        {"negative nan", "-nan", false, 0},
        {"inf", "inf", false, 0},
        {"minus inf", "-inf", false, 0},
        {"infinity", "infinity", false, 0},
        {"empty", "", false, 0},
        {"lone sign", "-", false, 0},
        {"lone point", ".", false, 0},
        {"no number", "abc", false, 0},
        {"leading blank", " 52.3", false, 0},
        {"trailing blank", "52.3 ", false, 0},
        {"trailing text", "52.3abc", false, 0},
        {"second point", "1.2.3", false, 0},
        {"exponent without digits", "1e", false, 0},
        {"exponent without mantissa", "e5", false, 0},
        {"hexadecimal", "0x10", false, 0},
        {"hexadecimal float", "0x1p3", false, 0},
        {"comma as the point", "52,3", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        float v = kRefused;
        EXPECT_EQ(util::finite_float(c.text.c_str(), &v), c.taken);
        if (c.taken) {
            // The same bits, not merely a close value.
            EXPECT_EQ(std::memcmp(&v, &c.f, sizeof v), 0) << v << " vs " << c.f;
        } else {
            // On refusal, v must still hold the sentinel.
            EXPECT_EQ(v, kRefused);
        }
    }
    // Null text is refused, even with a null output pointer.
    EXPECT_FALSE(util::finite_float(nullptr, nullptr));
}

// The rows cover each padding case: 1 input byte gives two '=', 2 give one, 3 give none. The
// 3-byte string built with its length checks that NUL and high bytes are encoded as bytes.
TEST(Base64, Table) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
        {"user:secret password", "dXYzujizJCFgAGCyiWUjl4ztovL="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(util::base64_encode(c.in), c.out);
    }
}

// Characters outside 0-9 and A-F are pinned as well. Each result matches subtracting '0' from a
// byte up to '9' and 55 from any other, kept in a byte: 'a' is 97 - 55 = 42, and ' ' is 32 - 48 =
// -16, read as 240.
TEST(HexValue, Table) {
    struct Case {
        char c;
        int v;
    };
    const Case cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 42}, {'f', 47},
                          {'G', 16}, {' ', 240}, {'\0', 208}, {static_cast<char>(0xff), 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(util::hex_value(c.c), c.v);
    }
}

// split cuts text in place at delim into at most max parts, with the last part keeping any
// delimiters left over, and ends the pointer list with null.
TEST(Split, Table) {
    struct Case {
        const char* legend;
        const char* text;
        char delim;
        int max;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"last part keeps the rest", "a,b,c", ',', 2, {"a", "b,c"}},
        {"all parts", "a,b,c", ',', 8, {"a", "b", "c"}},
        {"no delimiter", "abc", ',', 4, {"abc"}},
        {"empty text", "", ',', 4, {""}},
        {"empty parts", ",,", ',', 4, {"", "", ""}},
        {"trailing delimiter", "k=v&", '&', 4, {"k=v", ""}},
        {"max one", "a&b", '&', 1, {"a&b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // The copy keeps the terminating NUL, because split writes into the buffer.
        std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
        // max + 1 slots hold up to max parts plus the closing null. Each slot is prefilled with
        // the non-null pointer 1, so a slot that should have been written but was not is caught.
        std::vector<char*> parts(static_cast<size_t>(c.max) + 1, reinterpret_cast<char*>(1));
        int n = util::split(buf.data(), parts.data(), c.delim, c.max);
        ASSERT_EQ(n, static_cast<int>(c.parts.size()));
        for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(parts[static_cast<size_t>(i)]), c.parts[static_cast<size_t>(i)]);
        // The slot after the last part must be null.
        EXPECT_EQ(parts[static_cast<size_t>(n)], nullptr);
    }
    char* parts[1] = {reinterpret_cast<char*>(1)};
    // Null text gives zero parts.
    EXPECT_EQ(util::split(nullptr, parts, ',', 0), 0);
    char text[] = "a,b";
    // max 0: the array has one entry, which must stay in bounds.
    EXPECT_EQ(util::split(text, parts, ',', 0), 0);
    // With max 0 only parts[0] is written, as null, and the text is left uncut.
    EXPECT_EQ(parts[0], nullptr);
    EXPECT_STREQ(text, "a,b");
}

// safe_strncpy copies at most size - 1 characters and always ends the string within size bytes:
// "hello" into 5 bytes gives "hell" plus NUL.
TEST(SafeStrncpy, Table) {
    struct Case {
        const char* src;
        size_t size;
        const char* expect;
    };
    const Case cases[] = {{"hello", 8, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
                          {"hello", 1, ""},      {"", 4, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + "/" + std::to_string(c.size));
        char buf[8];
        // The 'x' fill reveals any byte written at or past index size.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(util::safe_strncpy(buf, c.src, c.size), buf);
        EXPECT_STREQ(buf, c.expect);
        for (size_t i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'x') << i;
    }
    char buf[2] = {'x', 'y'};
    util::safe_strncpy(buf, "abc", 0);  // size 0 writes nothing
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[1], 'y');
}

// Each byte that a strict UTF-8 reader would refuse becomes one U+FFFD;
// every whole character stays as it is.
TEST(Utf8Text, Table) {
    // The three-byte UTF-8 form of U+FFFD, put in place of each refused byte.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* legend;
        std::string text;
        std::string expect;
    };
    // Replacements are counted per byte: the overlong row has 2 + 2 + 3 + 4 = 11 bytes and so 11
    // replacements. A cut E2 82 before 'a' gives two replacements, and 'a' then stands as itself.
    const Case cases[] = {
        {"ASCII, NUL and DEL", std::string("a\0\x7F", 3), std::string("a\0\x7F", 3)},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xA9", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xA9"},
        {"the smallest and largest of each length",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"a Latin-1 byte", "caf\xE9", "caf" + r},
        {"a stray continuation byte", "a\x80z", "a" + r + "z"},
        {"overlong forms", "\xC0\xAF\xC1\xBF\xE0\x9F\xBF\xF0\x8F\xBF\xBF", r + r + r + r + r + r + r + r + r + r + r},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", r + r + r + r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80", r + r + r + r + r + r + r + r},
        {"bytes no sequence begins with", "\xF8\xFE\xFF", r + r + r},
        {"a sequence cut by the end", "x\xE2\x82", "x" + r + r},
        {"a sequence cut by another character", "\xE2\x82" "a\xF0\x9F\x9B", r + r + "a" + r + r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(util::utf8_text(c.text), c.expect);
    }
    // utf8_sequence returns the length of the whole valid character at the start, or 0 when fewer
    // bytes than that remain or no valid character begins there.
    const unsigned char euro[] = {0xE2, 0x82, 0xAC};
    EXPECT_EQ(util::utf8_sequence(euro, 3), 3u);
    EXPECT_EQ(util::utf8_sequence(euro, 2), 0u);  // no reading past `left`
    EXPECT_EQ(util::utf8_sequence(euro, 0), 0u);
}

// Where a piece of text ends inside a character that more bytes would
// complete, and only there.
TEST(Utf8Unfinished, Table) {
    struct Case {
        const char* legend;
        std::string text;
        size_t unfinished;
    };
    // utf8_unfinished counts the trailing bytes that are a valid start of a character. A tail that
    // no further bytes could complete counts 0: a stray continuation, an overlong or surrogate
    // start, or a start beyond U+10FFFF.
    const Case cases[] = {
        {"empty", "", 0},
        {"ASCII", "abc", 0},
        {"a whole character of each length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xA9", 0},
        {"the lead of two bytes", "a\xC3", 1},
        {"two bytes of three", "a\xE2\x82", 2},
        {"three bytes of four", "a\xF0\x9F\x9B", 3},
        {"a lead after a whole character", "\xC3\x9B\xE2", 1},
        {"the lead alone", "\xF0", 1},
        {"a stray continuation byte", "a\x80", 0},
        {"three continuation bytes", "\x80\x80\x80", 0},
        {"a byte no sequence begins with", "a\xC0", 0},
        {"an overlong beginning", "a\xE0\x9F", 0},
        {"a surrogate's beginning", "a\xED\xA0", 0},
        {"past U+10FFFF", "a\xF4\x90\x80", 0},
        {"a cut sequence before ASCII", "\xE2\x82" "a", 0},
        {"a wrong continuation", "a\xE2\x41", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(util::utf8_unfinished(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()),
                  c.unfinished);
    }
}

TEST(PrintableText, Table) {
    struct Case {
        const char* legend;
        std::string text;
        std::string expect;
    };
    // Each whole non-control character stays. A C1 control written as two-byte UTF-8 becomes one
    // '?', and every byte that is not valid UTF-8 becomes its own '?'.
    const Case cases[] = {
        {"plain ASCII", "[feed][i]New version 1.2-3 ~ \"ok\"", "[feed][i]New version 1.2-3 ~ \"ok\""},
        {"UTF-8 of two, three and four bytes", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9",
         "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9"},
        {"U+00A0, the first character past C1, stays", "a\xC2\xA0z", "a\xC2\xA0z"},
        {"a line break and a forged line", "1.2\n[main][i]Terminated successfully",
         "1.2?[main][i]Terminated successfully"},
        {"CR LF", "a\r\nb", "a??b"},
        {"window title: ESC ] 0 ; ... BEL", "\x1b]0;pwned\x07", "?]0;pwned?"},
        {"clear screen: ESC [ 2 J", "\x1b[2J", "?[2J"},
        {"TAB, NUL, the other C0 ends and DEL", std::string("\t\0\x01\x1f\x7f", 5), "?????"},
        {"C1 as UTF-8: one character each", "\xC2\x80\xC2\x9B" "31m\xC2\x9F", "??31m?"},
        {"a lone C1 byte is no UTF-8", "\x9B" "2J", "?2J"},
        {"a Latin-1 byte", "caf\xE9", "caf?"},
        {"overlong ESC and overlong slash", "\xC0\x9B\xC0\xAF", "????"},
        {"a surrogate", "\xED\xA0\x80", "???"},
        {"a sequence cut by the end", "x\xE2\x82", "x??"},
        {"a C2 cut by the end", "x\xC2", "x?"},
        {"a sequence cut by a control character", "\xE2\x82\x1b[", "???["},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string out = util::printable_text(c.text);
        EXPECT_EQ(out, c.expect);
        EXPECT_EQ(util::printable_text(out), out);  // once is enough
        // The const char* form reads only up to the first NUL, so its result must match the string
        // form cut at that NUL.
        EXPECT_EQ(util::printable_text(c.text.c_str()), util::printable_text(c.text.substr(0, c.text.find('\0'))));
    }
    // A null pointer gives an empty string.
    EXPECT_EQ(util::printable_text(static_cast<const char*>(nullptr)), "");
    // For a whole line of the log, whose columns a TAB may line up.
    EXPECT_EQ(util::printable_text("a\tb\x01\xE9\x9B\xC2\x9B\t", true), "a\tb????\t");

    // control_sequence returns the length of a control character at the start, here a two-byte C1.
    // It returns 0 when too few bytes are given.
    const unsigned char c1[] = {0xC2, 0x9B};
    EXPECT_EQ(util::control_sequence(c1, 2), 2u);
    EXPECT_EQ(util::control_sequence(c1, 1), 0u);  // no reading past `left`
    EXPECT_EQ(util::control_sequence(c1, 0), 0u);
}

// A text that may hold bytes that are not UTF-8, as a terminal or an
// editor reading 8-bit text takes it: a raw byte 0x80 to 0x9F is a C1
// control there, unless it belongs to a UTF-8 sequence; any other byte
// stays, Latin-1 letters included.
TEST(ByteControl, Table) {
    struct Case {
        const char* legend;
        std::string text;
        std::string replaced;  // each control as "_"
    };
    const Case cases[] = {
        {"C0, NUL and DEL", std::string("a\x1b\0\x01\x1f\x7f" "z", 7), "a_____z"},
        {"TAB and the line ends", "a\tb\r\n", "a_b__"},
        {"C1 as UTF-8, the range's ends: one control each", "a\xC2\x80\xC2\x9F" "z", "a__z"},
        {"U+00A0, the first character past C1, stays", "a\xC2\xA0z", "a\xC2\xA0z"},
        {"raw 0x80, 0x85 (NEL), 0x9B (CSI) and 0x9F", "\x80" "a\x85" "b\x9B" "2J\x9F", "_a_b_2J_"},
        {"a raw byte past C1 stays", "\xA0\xBF", "\xA0\xBF"},
        {"a Latin-1 letter stays", "Z\xFCrich", "Z\xFCrich"},
        {"U+00DB: its 9B is the character's", "\xC3\x9B\xC3\x85", "\xC3\x9B\xC3\x85"},
        {"the 9B of three and four bytes", "\xE2\x80\x9B\xF0\x9F\x9B\xA9", "\xE2\x80\x9B\xF0\x9F\x9B\xA9"},
        {"a cut sequence leaves its 80 raw", "x\xE2\x80", "x\xE2_"},
        {"a sequence cut by another leaves its 9B raw", "\xE2\x9B\xC3\xBC", "\xE2_\xC3\xBC"},
        {"overlong NUL", "\xC0\x80", "\xC0_"},
        {"a surrogate's second byte is raw", "\xED\xA0\x80", "\xED\xA0_"},
        {"a whole sequence after raw bytes", "\x9B\x9B\xC3\x9B", "__\xC3\x9B"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Each control, whether a raw byte or a two-byte UTF-8 C1, becomes a single '_'.
        EXPECT_EQ(util::replace_byte_controls(c.text, '_'), c.replaced);
    }
    // Offset 0 starts a two-byte C1 (length 2); 1 and 3 are second bytes of characters; 4 is a raw
    // C1 byte; 5 is the end.
    const std::string text = "\xC2\x9B\xC3\x9B\x9B";
    EXPECT_EQ(util::byte_control(text, 0), 2u);
    EXPECT_EQ(util::byte_control(text, 1), 0u);  // inside U+009B: the control began before
    EXPECT_EQ(util::byte_control(text, 3), 0u);  // inside U+00DB
    EXPECT_EQ(util::byte_control(text, 4), 1u);
    EXPECT_EQ(util::byte_control(text, 5), 0u);  // past the end
}

TEST(PrintableAscii, EveryByteOutsidePrintableAsciiIsAQuestionMark) {
    // The check works per byte, not per character: the two-byte é gives two '?', and the trailing
    // NUL one more.
    EXPECT_EQ(util::printable_ascii(std::string("DA\x1b\x7f\xC3\xA9 ~\0", 9)), "DA???? ~?");
    EXPECT_EQ(util::printable_ascii("211000001"), "211000001");
}

// Each row gives the command, its expected trimmed stdout (null for the 3000-x row), whether the
// status is zero, and the exit code.
TEST(ShellOutput, StatusAndTrimming) {
    struct Case {
        const char* command;
        const char* out;
        bool ok;
        int exit_code;
    };
    // Trailing blanks, tabs and newlines are cut but leading ones kept, output ends at a NUL byte,
    // and stderr is not captured. A program the shell cannot find exits with 127.
    const Case cases[] = {
        {"echo hi", "hi", true, 0},
        {"exit 3", "", false, 3},
        {"printf ' a b \\n\\n\\t '", " a b", true, 0},
        {"printf 'ab\\0cd'", "ab", true, 0},
        {"echo out; echo err >&2; exit 1", "out", false, 1},
        {"head -c 3000 /dev/zero | tr '\\0' x", nullptr, true, 0},
        {"/nonexistent-program-for-tests 2>/dev/null", "", false, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Starts at a junk value, so a call that leaves status untouched fails the checks below.
        // status is a raw wait status.
        int status = 12345;
        std::string out = util::shell_output(c.command, &status);
        if (c.out)
            EXPECT_EQ(out, c.out);
        else
            EXPECT_EQ(out, std::string(3000, 'x'));  // read across several chunks
        EXPECT_EQ(status == 0, c.ok);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    }
}

// A runner installed with set_command_runner receives the command and the status pointer in place
// of the shell. Here it only records the text, so the command is never run.
TEST(ShellOutput, CommandRunnerSeam) {
    std::vector<std::string> seen;
    util::set_command_runner([&](const char* cmd, int* status) {
        seen.push_back(cmd);
        *status = 0;
        return std::string("canned");
    });
    int status = -5;
    EXPECT_EQ(util::shell_output("rm -rf /", &status), "canned");
    EXPECT_EQ(status, 0);
    // Cleared before seen goes out of scope, because the lambda holds seen by reference. With null
    // the real shell runs again, as the last check shows.
    util::set_command_runner(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "rm -rf /");
    EXPECT_EQ(util::shell_output("echo real", &status), "real");
}

// spawn_shell takes optional pipe ends for the child's stdin and stdout and an optional working
// directory. kill_process reaps the child and returns its exit code.
TEST(SpawnShell, PipesWorkdirAndKill) {
    testing_support::TempDir dir;
    int to = -1, from = -1;
    pid_t pid = util::spawn_shell("cat; pwd", &to, &from, dir.path().c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(write(to, "ping\n", 5), 5);
    // Closing the write end gives cat end of input, so cat ends and the shell goes on to pwd.
    close(to);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(from);
    char real[PATH_MAX];
    // The expected directory is the temporary one with any links resolved.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(got, std::string("ping\n") + real + "\n");
    EXPECT_EQ(util::kill_process(pid), 0);  // already ended with 0

    from = -1;
    pid = util::spawn_shell("exit 7", nullptr, &from, nullptr);
    ASSERT_GT(pid, 0);
    // Reading stdout to end of file lasts until the child exits and closes it, so kill_process
    // then collects exit code 7 from a child that already ended.
    while (read(from, buf, sizeof buf) > 0) {
    }
    close(from);
    EXPECT_EQ(util::kill_process(pid), 7);

    // Null pipe pointers are allowed; the child then gets no pipes.
    pid = util::spawn_shell("sleep 100", nullptr, nullptr, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(util::kill_process(pid), 0);  // ended by the signal
    EXPECT_EQ(kill(pid, 0), -1);            // reaped
}

TEST(SpawnShell, PipeEndsDoNotLeakIntoOtherChildren) {
    // If a later child inherited the first child's input pipe, closing it
    // here would never reach the first child, and a reader of its output
    // would wait forever.
    int to = -1, from = -1;
    pid_t cat = util::spawn_shell("cat", &to, &from, nullptr);
    ASSERT_GT(cat, 0);
    // Started while the first child's pipe ends are open, so it would hold a copy of cat's input
    // if those ends leaked into later children.
    pid_t other = util::spawn_shell("sleep 100", nullptr, nullptr, nullptr);
    ASSERT_GT(other, 0);
    close(to);
    // wait_until retries the check. poll with timeout 0 never blocks, and a read of 0 bytes means
    // end of file, which comes only after cat has seen its input closed by every holder and
    // exited.
    bool eof = testing_support::wait_until([&] {
        struct pollfd p = {from, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return read(from, &c, 1) == 0;
    });
    EXPECT_TRUE(eof);
    close(from);
    util::kill_process(other);
    util::kill_process(cat);
}

// split_words splits at spaces and tabs only. Quotes, backslashes and shell symbols stay inside
// words as plain characters.
TEST(SplitWords, BlanksAloneSeparate) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"/usr/bin/prog", {"/usr/bin/prog"}},
        {"  /p  --gain 40\t--raw ", {"/p", "--gain", "40", "--raw"}},
        {"/p x;touch owned #", {"/p", "x;touch", "owned", "#"}},
        {"/p 'a b' \"c d\"", {"/p", "'a", "b'", "\"c", "d\""}},
        {"/p $(id) `id` a|b >f <g &", {"/p", "$(id)", "`id`", "a|b", ">f", "<g", "&"}},
        {"/p a\\ b", {"/p", "a\\", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(util::split_words(c.text), c.words);
    }
    EXPECT_TRUE(util::split_words(nullptr).empty());
}

namespace {
// Reads fd until end of file or an error and returns every byte read.
std::string read_all(int fd) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}
}  // namespace

// Arguments reach the program as they are: nothing in them is run.
TEST(SpawnProgram, ArgumentsAreNeverACommandLine) {
    testing_support::TempDir dir;
    // The script prints each argument in brackets and then its working directory with links
    // resolved, so the output shows how many arguments arrived and what each one holds.
    dir.write("args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\npwd -P\n");
    ASSERT_EQ(chmod(dir.file("args.sh").c_str(), 0755), 0);
    const std::vector<std::string> words = {dir.file("args.sh"), "x;",    "touch", "owned", "#",  "$(touch",
                                            "owned2)",           "`id`",  "a|b",   ">f",    "'q'", "&&"};
    int from = -1;
    pid_t pid = util::spawn_program(words, nullptr, &from, dir.path().c_str());
    ASSERT_GT(pid, 0);
    std::string got = read_all(from);
    close(from);
    EXPECT_EQ(util::kill_process(pid), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(got, std::string("[x;][touch][owned][#][$(touch][owned2)][`id`][a|b][>f]['q'][&&]") + real + "\n");
    // None of the files these words would create if read as shell syntax may exist.
    for (const char* name : {"owned", "owned2", "f"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0);
    }
}

TEST(SpawnProgram, FailuresToStart) {
    // An empty argument list starts nothing and returns -1.
    EXPECT_EQ(util::spawn_program({}, nullptr, nullptr, nullptr), -1);
    // A bare name is not looked up in PATH; the child reports and exits 1.
    for (const char* program : {"sh", "/nonexistent-program-for-tests"}) {
        SCOPED_TRACE(program);
        int from = -1;
        // The child still starts, so pid is positive. The failed start shows only as empty stdout
        // and exit code 1.
        pid_t pid = util::spawn_program({program, "-c", "echo ran"}, nullptr, &from, nullptr);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(read_all(from), "");
        close(from);
        EXPECT_EQ(util::kill_process(pid), 1);
    }
}
