// Real receiver captures through the framers and the driver. The expected
// counts were taken from the captures' descriptions, which an independent
// tool produced.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pipeline/beast_driver.h"
#include "pipeline/beast_framing.h"
#include "pipeline/modes_crc.h"
#include "support/test_support.h"
#include "pipeline/frame_hex.h"

namespace {

using frame_hex::hex;
using frame_hex::to_hex;

// Returns the capture's full path, or an empty string when no data directory is set or the file
// reads as empty; the tests skip on an empty result.
std::string capture(const std::string& rel) {
    const std::string dir = testing_support::data_dir();
    if (dir.empty()) return "";
    std::string path = dir + "/" + rel;
    return testing_support::read_file(path).empty() ? "" : path;
}

// Expected tallies for one Beast capture: frames per type byte, Mode S messages per downlink
// format, and doubled escape bytes across all frames.
struct BeastCapture {
    const char* file;
    std::map<char, int> by_type;
    std::map<int, int> by_df;
    int escaped_pairs;
};

// Lets gtest show only the file name for a parameter instead of dumping the struct's bytes.
void PrintTo(const BeastCapture& c, std::ostream* os) { *os << c.file; }

class BeastGolden : public ::testing::TestWithParam<BeastCapture> {};

// Whether the downlink-format rules keep a frame with the CRC check on.
bool kept(const uint8_t* m, int len) {
    // The downlink format is the top five bits of the first byte, and the top bit alone picks the
    // length; for example 0x8D gives DF 17 and needs 14 bytes, while 0x28 gives DF 5 and needs 7.
    const int df = m[0] >> 3;
    const int need = (m[0] & 0x80) ? 14 : 7;
    if (len != need) return false;
    // The last three bytes, read big-endian, are the parity field that the CRC check compares
    // against.
    const uint32_t field = static_cast<uint32_t>(m[need - 3]) << 16 | m[need - 2] << 8 | m[need - 1];
    switch (df) {
    case 0: case 4: case 5: case 16: case 20: case 21: case 24: return true;
    // These formats are kept only when the parity over every byte but the last three equals that
    // field; the formats above are kept on length alone.
    case 11: case 17: case 18: case 19: return frame_hex::bitwise_parity(m, need - 3) == field;
    default: return false;
    }
}

}  // namespace

TEST_P(BeastGolden, FramesByTypeAndFormat) {
    const BeastCapture& c = GetParam();
    const std::string path = capture(std::string("beast/") + c.file);
    if (path.empty()) GTEST_SKIP() << "capture " << c.file << " not found under " << testing_support::data_dir();
    const std::string bytes = testing_support::read_file(path);

    beast_framer fr;
    std::map<char, int> by_type;
    std::map<int, int> by_df;
    int pairs = 0, expect_messages = 0;
    for (char ch : bytes) {
        if (!fr.push(static_cast<uint8_t>(ch))) continue;
        const raw_frame_t& f = fr.frame();
        ++by_type[f.type];
        // Each frame's escaped length, less its two-byte header and its decoded bytes, leaves one
        // byte per doubled escape.
        pairs += f.escaped_len - 2 - f.decoded_count;
        // Only types '2' and '3' are tallied by downlink format and fed to the keep rules; other
        // types are counted only by type.
        if (f.type == '2' || f.type == '3') {
            ++by_df[f.message()[0] >> 3];
            if (kept(f.message(), f.message_length())) ++expect_messages;
        }
    }
    EXPECT_EQ(by_type, c.by_type);
    EXPECT_EQ(by_df, c.by_df);
    EXPECT_EQ(pairs, c.escaped_pairs);
    // A clean capture must frame without a single resync or drop of any kind.
    EXPECT_EQ(fr.resyncs, 0u);
    for (int i = 0; i < kFramingDrops; ++i) EXPECT_EQ(fr.drops[i], 0u) << i;

    // The driver reading the capture as a file gives every kept message,
    // with the 12 MHz counter decoded.
    cSBS1Beast d("");
    d.set_options("g");
    ASSERT_EQ(d.open(("file://" + path).c_str()), 0);
    ASSERT_EQ(d.format, cSBS1Beast::FMT_BEAST);
    ASSERT_EQ(d.start(), 0);
    modes_message_t m;
    int messages = 0, r;
    // A negative return ends the loop; a positive one is skipped, so only a zero return counts as
    // a message.
    while ((r = d.read_message(&m)) >= 0) {
        if (r != 0) continue;
        ++messages;
        EXPECT_EQ(m.ts_type, TS_TYPE_BEAST_12MHZ);
        // The decoded time is a second of the day, so it must stay below 86400.
        EXPECT_LT(m.ts_sod, 86400u);
    }
    EXPECT_FALSE(d.is_connected()) << "the end of the file ends the connection";
    // The driver's count must match the framer-side tally from kept(), so both must apply the same
    // keep rules.
    EXPECT_EQ(messages, expect_messages);
    EXPECT_GT(messages, 0);
    EXPECT_EQ(d.resyncs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, BeastGolden,
    ::testing::Values(
        BeastCapture{"ulss7-beast-bin-utc--1522782148.136310917--.log",
                     {{'1', 5026}, {'2', 4942}, {'3', 3986}},
                     {{0, 440}, {4, 328}, {5, 196}, {11, 3978}, {16, 62}, {17, 3436}, {20, 262}, {21, 226}},
                     1208},
        BeastCapture{"traffic-sample_dump1090.bin",
                     {{'2', 185}, {'3', 54}},
                     {{0, 44}, {4, 39}, {5, 12}, {11, 90}, {16, 1}, {17, 23}, {20, 16}, {21, 14}},
                     16},
        BeastCapture{"adsbtools-beast.orig",
                     {{'2', 7}, {'3', 11}},
                     {{0, 3}, {4, 2}, {5, 1}, {11, 1}, {17, 7}, {18, 3}, {20, 1}},
                     3}),
    [](const ::testing::TestParamInfo<BeastCapture>& i) {
        std::string n;
        // The test name is the file name up to its first '.', with each non-alphanumeric turned
        // into '_'; for example traffic-sample_dump1090.bin becomes traffic_sample_dump1090.
        for (const char* p = i.param.file; *p && *p != '.'; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

namespace {

// Expected tallies for one AVR capture: total frames and frames per downlink format.
struct AvrCapture {
    const char* file;
    int frames;
    std::map<int, int> by_df;
};

void PrintTo(const AvrCapture& c, std::ostream* os) { *os << c.file; }

class AvrGolden : public ::testing::TestWithParam<AvrCapture> {};

}  // namespace

TEST_P(AvrGolden, FramesByFormat) {
    const AvrCapture& c = GetParam();
    const std::string path = capture(std::string("avr/") + c.file);
    if (path.empty()) GTEST_SKIP() << "capture " << c.file << " not found under " << testing_support::data_dir();
    const std::string bytes = testing_support::read_file(path);

    avr_framer fr;
    std::map<int, int> by_df;
    int frames = 0;
    for (char ch : bytes) {
        if (!fr.push(static_cast<uint8_t>(ch))) continue;
        ++frames;
        // Each AVR frame must come out flagged as having no timestamp.
        EXPECT_TRUE(fr.frame().no_timestamp);
        ++by_df[fr.frame().message()[0] >> 3];
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(by_df, c.by_df);
    for (int i = 0; i < kFramingDrops; ++i) EXPECT_EQ(fr.drops[i], 0u) << i;
}

INSTANTIATE_TEST_SUITE_P(Captures, AvrGolden,
                         ::testing::Values(AvrCapture{"adsbtools-raw.orig", 18, {{0, 1}, {4, 1}, {11, 5}, {17, 2}, {18, 9}}},
                                           AvrCapture{"adsbtools-airspy_adsb.orig", 17,
                                                      {{0, 2}, {11, 1}, {17, 6}, {18, 8}}}),
                         [](const ::testing::TestParamInfo<AvrCapture>& i) {
                             // Names come from whether the file name contains "airspy", so the two
                             // captures get distinct names.
                             return std::string(i.param.file).find("airspy") != std::string::npos ? "airspy" : "raw";
                         });
