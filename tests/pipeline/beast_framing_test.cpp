/*
 * Checks the Beast and AVR framers and platform_frame_decode against hex inputs. run pushes bytes
 * one at a time and copies each completed frame into a Framed record, and the tables compare those
 * records with decoded hex, resync counts and drop counters. The property tests then feed the same
 * streams in runs of random length and require the same frames, flags and counters as the
 * byte-at-a-time path. Further tests cover mutation recovery, AVR header bytes, timestamp flags
 * and exact-length decoding of whole escaped frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pipeline/beast_framing.h"
#include "pipeline/frame_hex.h"

namespace {

using frame_hex::hex;
using frame_hex::to_hex;

// Holds in strings what the tests compare from a raw_frame_t, so that frames from two framers, or
// from a framer and a table, can be compared with EXPECT_EQ.
struct Framed {
    char type;
    std::string decoded;  // hex of the decoded bytes
    std::string escaped;  // hex of the escaped bytes
};

template <typename Framer>
std::vector<Framed> run(Framer& fr, const std::vector<uint8_t>& bytes) {
    std::vector<Framed> out;
    for (uint8_t b : bytes)
        if (fr.push(b)) {
            const raw_frame_t& f = fr.frame();
            out.push_back({f.type, to_hex(f.decoded, f.decoded_count), to_hex(f.escaped, f.escaped_len)});
        }
    return out;
}


// A long Beast frame: 6 counter bytes, signal, 14 message bytes.
const std::string kTs = "0102030405A6";
const std::string kLongMsg = "8D4840D6202CC371C32CE0576098";
// Escape, type '3', six counter bytes, a signal byte and 14 message bytes: 23 bytes. kShort uses
// type '2' with a 7-byte message: 16 bytes.
const std::string kLong = "1A33" + kTs + "B0" + kLongMsg;
const std::string kShortMsg = "5D484FDE000000";
const std::string kShort = "1A32" + kTs + "C1" + kShortMsg;

}  // namespace

// Bytes skipped outside a frame count as resyncs: 00 11 FF gives three, while an escape followed
// by a non-type byte gives none. Inside a frame, a doubled escape decodes to one 0x1A. An escape
// followed by 05 abandons the frame, counts one broken escape, and the skipped bytes up to the
// next frame count seven. An escape followed by a type byte abandons the frame and starts the new
// one with no resync.
TEST(BeastFramer, Cases) {
    struct Row {
        const char* legend;
        std::string input;  // hex
        std::vector<std::string> decoded;
        uint32_t resyncs;
        uint32_t broken;
    } rows[] = {
        {"good long frame", kLong, {kTs + "B0" + kLongMsg}, 0, 0},
        {"good short frame", kShort, {kTs + "C1" + kShortMsg}, 0, 0},
        {"leading garbage counted", "0011FF" + kLong, {kTs + "B0" + kLongMsg}, 3, 0},
        {"0x1A then no type is not counted", "1A00" + kLong, {kTs + "B0" + kLongMsg}, 0, 0},
        {"run-on frames", kShort + kLong + kShort, {kTs + "C1" + kShortMsg, kTs + "B0" + kLongMsg, kTs + "C1" + kShortMsg},
         0, 0},
        {"escaped pair decodes once", "1A32" + std::string("1A1A02030405061A1A") + kShortMsg,
         {"1A02030405061A" + kShortMsg}, 0, 0},
        {"0x1A as the last byte", "1A32" + kTs + "C1" + "5D484FDE00001A1A", {kTs + "C1" + "5D484FDE00001A"}, 0, 0},
        {"broken escape abandons the frame", "1A32" + kTs + "1A05" + kShortMsg + kLong, {kTs + "B0" + kLongMsg}, 7,
         1},
        {"broken escape by a type byte begins that frame", "1A32" + kTs + "1A33" + kTs + "B0" + kLongMsg,
         {kTs + "B0" + kLongMsg}, 0, 1},
        {"Mode A/C frame", "1A31" + kTs + "2012AB", {kTs + "2012AB"}, 0, 0},
        {"status frame", "1A34" + kTs + "00" + "0000080000000000000000000000", {kTs + "00" + "0000080000000000000000000000"},
         0, 0},
        {"truncated frame: nothing yet", "1A32" + kTs + "C1" + "5D48", {}, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        beast_framer fr;
        auto got = run(fr, hex(r.input));
        ASSERT_EQ(got.size(), r.decoded.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].decoded, r.decoded[i]) << i;
        EXPECT_EQ(fr.resyncs, r.resyncs);
        // drops is indexed by the framing_drop value.
        EXPECT_EQ(fr.drops[static_cast<int>(framing_drop::broken_escape)], r.broken);
    }
}

TEST(BeastFramer, EscapedBufferKeepsBothBytesOfAPair) {
    beast_framer fr;
    const std::string in = "1A32" + std::string("1A1A02030405061A1A") + kShortMsg;
    auto got = run(fr, hex(in));
    ASSERT_EQ(got.size(), 1u);
    // The escaped copy keeps both bytes of every doubled pair, so it matches the input byte for
    // byte, and type holds the ASCII type character.
    EXPECT_EQ(got[0].escaped, in);
    EXPECT_EQ(got[0].type, '2');
}

TEST(BeastFramer, FlagsFollowSettings) {
    beast_framer fr;
    fr.force_local_time = true;
    fr.counter_timestamps = true;
    ASSERT_TRUE(run(fr, hex(kShort)).size() == 1);
    // The flags follow the settings in force when the frame completes, and clearing them affects
    // the next frame.
    EXPECT_TRUE(fr.frame().no_timestamp);
    EXPECT_TRUE(fr.frame().counter);
    fr.force_local_time = false;
    fr.counter_timestamps = false;
    ASSERT_TRUE(run(fr, hex(kShort)).size() == 1);
    EXPECT_FALSE(fr.frame().no_timestamp);
    EXPECT_FALSE(fr.frame().counter);
}

// Taking bytes in runs must frame exactly as taking them one at a time:
// random streams cut into random run lengths give the same frames (decoded
// and escaped bytes, flags), resyncs and drops.
template <typename Framer>
void expect_runs_frame_like_single_bytes(const std::function<void(std::mt19937&, std::vector<uint8_t>&)>& piece) {
    // A fixed seed makes a failing round repeat exactly. Each of the 200 rounds uses at least 600
    // bytes.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> in;
        while (in.size() < 600) piece(rng, in);
        Framer one;
        const auto want = run(one, in);
        Framer runs;
        std::vector<Framed> got;
        std::vector<std::vector<bool>> got_flags, want_flags;
        size_t at = 0;
        while (at < in.size()) {
            // Run lengths from 1 to 64, shortened at the end of the input.
            const int n = static_cast<int>(std::min<size_t>(1 + rng() % 64, in.size() - at));
            bool complete = false;
            const int used = runs.feed(in.data() + at, n, &complete);
            // feed returns the bytes it consumed and stops at a completing byte. A run may
            // therefore end early only when a frame completed, and then it must have consumed at
            // least that byte.
            ASSERT_GE(used, complete ? 1 : n);
            ASSERT_LE(used, n);
            at += static_cast<size_t>(used);
            if (complete) {
                const raw_frame_t& f = runs.frame();
                got.push_back({f.type, to_hex(f.decoded, f.decoded_count), to_hex(f.escaped, f.escaped_len)});
            }
        }
        ASSERT_EQ(got.size(), want.size()) << round;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, want[i].type) << round << "/" << i;
            EXPECT_EQ(got[i].decoded, want[i].decoded) << round << "/" << i;
            EXPECT_EQ(got[i].escaped, want[i].escaped) << round << "/" << i;
        }
        // The flags left by the last frame must match as well.
        EXPECT_EQ(runs.frame().no_timestamp, one.frame().no_timestamp);
        EXPECT_EQ(runs.frame().counter, one.frame().counter);
        for (int d = 0; d < kFramingDrops; ++d) EXPECT_EQ(runs.drops[d], one.drops[d]) << d;
    }
}

TEST(BeastFramer, RunsFrameLikeSingleBytes) {
    // Frames (with escaped pairs, now and then one not doubled), garbage
    // and stray escapes.
    expect_runs_frame_like_single_bytes<beast_framer>([](std::mt19937& rng, std::vector<uint8_t>& out) {
        // One case in six is a random byte and one is a lone escape; the other four build a frame
        // of type '1' to '4'. In the frame body, one byte in five is an escape, and nineteen times
        // in twenty it is doubled.
        switch (rng() % 6) {
        case 0: out.push_back(static_cast<uint8_t>(rng())); break;
        case 1: out.push_back(kBeastEscape); break;
        default: {
            const uint8_t type = static_cast<uint8_t>('1' + rng() % 4);
            out.push_back(kBeastEscape);
            out.push_back(type);
            for (int i = 0; i < beast_frame_size(type); ++i) {
                const uint8_t b = rng() % 5 == 0 ? kBeastEscape : static_cast<uint8_t>(rng());
                out.push_back(b);
                if (b == kBeastEscape && rng() % 20 != 0) out.push_back(b);
            }
        }
        }
    });
    beast_framer one, runs;
    // Two garbage bytes before the long frame and one between the two frames make the three
    // resyncs checked below.
    const auto in = hex("0011" + kLong + "FF" + kShort);
    run(one, in);
    size_t at = 0;
    bool complete = false;
    while (at < in.size()) at += static_cast<size_t>(runs.feed(in.data() + at, static_cast<int>(in.size() - at), &complete));
    EXPECT_EQ(runs.resyncs, one.resyncs);
    EXPECT_EQ(runs.resyncs, 3u);
}

// Noise at line rate passes 2^32 skipped bytes within hours; the count
// goes on, byte by byte and in runs alike.
TEST(BeastFramer, SkippedBytesAreCountedPast32Bits) {
    const auto in = hex("0011" + kLong);
    beast_framer one, runs;
    // Starting at 0xFFFFFFFE, the two garbage bytes bring the count to 0x100000000, which only a
    // counter wider than 32 bits can hold.
    one.resyncs = runs.resyncs = 0xfffffffeu;
    EXPECT_EQ(run(one, in).size(), 1u);
    bool complete = false;
    // One call consumes all 25 bytes because the frame completes on the last one.
    EXPECT_EQ(runs.feed(in.data(), static_cast<int>(in.size()), &complete), static_cast<int>(in.size()));
    EXPECT_TRUE(complete);
    EXPECT_EQ(one.resyncs, 0x100000000ull);
    EXPECT_EQ(runs.resyncs, 0x100000000ull);
}

TEST(AvrFramer, RunsFrameLikeSingleBytes) {
    // Frames of any marker with even, odd and overlong digit runs in both
    // cases, terminators, stray markers and other bytes.
    expect_runs_frame_like_single_bytes<avr_framer>([](std::mt19937& rng, std::vector<uint8_t>& out) {
        static const char kDigits[] = "0123456789ABCDEFabcdef";
        static const char kMarkers[] = "*@#";
        static const char kOther[] = ";\r\n\x01 G-:z\xFF";
        // One case in five is an other byte, including terminators and 0xFF, and one is a stray
        // marker. The rest are a marker, 0 to 49 digits in either case, and ';' or a newline.
        switch (rng() % 5) {
        case 0: out.push_back(static_cast<uint8_t>(kOther[rng() % (sizeof kOther - 1)])); break;
        case 1: out.push_back(static_cast<uint8_t>(kMarkers[rng() % 3])); break;
        default: {
            out.push_back(static_cast<uint8_t>(kMarkers[rng() % 3]));
            const int digits = static_cast<int>(rng() % 50);
            for (int i = 0; i < digits; ++i) out.push_back(static_cast<uint8_t>(kDigits[rng() % 22]));
            out.push_back(rng() % 2 ? ';' : '\n');
        }
        }
    });
}

// Digits are taken several at a time: any byte value in any place of a
// frame's digits must end or keep the frame just as it does taken alone.
TEST(AvrFramer, EveryByteAmongTheDigitsFramesLikeSingleBytes) {
    // Thirty digits before ';' and then a valid frame. Each of 256 byte values replaces each of
    // the 30 digits under each marker, 23040 inputs in all.
    const std::string digits = "0123456789abcdefABCDEF8D4840D6202CC371";
    for (const char* marker : {"*", "@", "#"}) {
        for (size_t at = 0; at < 30; ++at) {
            for (int v = 0; v < 256; ++v) {
                std::string text = marker + digits.substr(0, 30) + ";*" + kLongMsg + ";";
                text[1 + at] = static_cast<char>(v);
                const std::vector<uint8_t> in(text.begin(), text.end());
                avr_framer one, runs;
                const auto want = run(one, in);
                std::vector<Framed> got;
                for (size_t i = 0; i < in.size();) {
                    bool complete = false;
                    // Each call is given the whole remainder, so digits are taken several at a
                    // time wherever feed allows.
                    i += static_cast<size_t>(runs.feed(in.data() + i, static_cast<int>(in.size() - i), &complete));
                    const raw_frame_t& f = runs.frame();
                    if (complete) got.push_back({f.type, to_hex(f.decoded, f.decoded_count), to_hex(f.escaped, f.escaped_len)});
                }
                SCOPED_TRACE(std::string(marker) + " byte " + std::to_string(v) + " at " + std::to_string(at));
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].decoded, want[i].decoded);
                    ASSERT_EQ(got[i].escaped, want[i].escaped);
                }
                for (int d = 0; d < kFramingDrops; ++d) ASSERT_EQ(runs.drops[d], one.drops[d]) << d;
            }
        }
    }
}

// Damage anywhere in one frame costs at most that frame and the next: the
// frame after them always arrives intact.
TEST(BeastFramer, MutationsNeverLoseTheFrameAfterNext) {
    const auto good = hex(kLong);
    const auto last = hex(kShort);
    for (size_t pos = 0; pos < good.size(); ++pos) {
        for (int variant = 0; variant < 3; ++variant) {
            // For each of the 23 positions, the byte is changed with 0x5A, removed, or set to the
            // escape value, and a good long frame and the short frame follow.
            std::vector<uint8_t> in = good;
            if (variant == 0) in[pos] ^= 0x5A;           // flip
            if (variant == 1) in.erase(in.begin() + static_cast<long>(pos));  // cut one byte
            if (variant == 2) in[pos] = kBeastEscape;    // stray escape
            in.insert(in.end(), good.begin(), good.end());
            in.insert(in.end(), last.begin(), last.end());
            beast_framer fr;
            auto got = run(fr, in);
            ASSERT_FALSE(got.empty()) << pos << "/" << variant;
            // Whatever the damage, the last frame to come out is the short one.
            EXPECT_EQ(got.back().decoded, kTs + "C1" + kShortMsg) << pos << "/" << variant;
        }
    }
}

TEST(AvrFramer, Cases) {
    const std::string msg = "8D4840D6202CC371C32CE0576098";
    struct Row {
        const char* legend;
        std::string input;
        // The seven header bytes are six counter bytes and a signal byte. A * line leaves all
        // seven zero, an @ line fills the counter and leaves the signal at 00, and a # line fills
        // both.
        std::vector<std::string> decoded;  // hex of decoded bytes incl. 7 header bytes
        std::vector<bool> no_ts;
    } rows[] = {
        {"star frame", "*" + msg + ";\n", {"00000000000000" + msg}, {true}},
        {"lower-case digits", "*8d4840d6202cc371c32ce0576098;\n", {"00000000000000" + msg}, {true}},
        {"at frame with timestamp", "@0102030405A6" + msg + ";\n", {"0102030405A600" + msg}, {false}},
        {"hash frame with signal", "#0102030405A6B0" + msg + ";\n", {"0102030405A6B0" + msg}, {false}},
        {"CR LF and trailing fields", "*" + msg + ";0A1B2C3D;05;01F4;\r\n*" + msg + ";\r\n",
         {"00000000000000" + msg, "00000000000000" + msg}, {true, true}},
        {"terminated by line end alone", "*" + msg + "\n", {"00000000000000" + msg}, {true}},
        {"too long: 15 message bytes", "*" + msg + "00;\n", {}, {}},
        {"bad character drops the frame", "*8D4840G6202CC371C32CE0576098;\n*" + msg + ";", {"00000000000000" + msg},
         {true}},
        {"colon is not a digit", "*8D48:0D6202CC371C32CE0576098;", {}, {}},
        {"marker inside a frame begins a new one", "*8D4840*" + msg + ";", {"00000000000000" + msg}, {true}},
        {"odd number of digits dropped", "*8D4840D6202CC371C32CE057609;", {}, {}},
        {"empty frame dropped", "*;@;", {}, {}},
        {"short frame", "*5D484FDEA248F5;", {"000000000000005D484FDEA248F5"}, {true}},
    };
    // Text after ';' up to the line end is ignored. A newline alone also ends a frame. Fifteen
    // message bytes, a non-digit such as G or ':', an odd digit count and an empty frame each drop
    // the frame. A marker inside a frame restarts framing from that marker.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        avr_framer fr;
        std::vector<bool> flags;
        std::vector<std::string> got;
        for (char ch : r.input)
            if (fr.push(static_cast<uint8_t>(ch))) {
                got.push_back(to_hex(fr.frame().decoded, fr.frame().decoded_count));
                flags.push_back(fr.frame().no_timestamp);
            }
        EXPECT_EQ(got, r.decoded);
        EXPECT_EQ(flags, r.no_ts);
    }
}

TEST(AvrFramer, TimestampFlags) {
    const std::string msg = "5D484FDEA248F5";
    struct Row {
        const char* legend;
        bool force_local;
        std::string line;
        bool no_ts, counter;
    } rows[] = {
        {"@ gives a counter", false, "@0102030405A6" + msg + ";", false, true},
        {"@ with local time forced", true, "@0102030405A6" + msg + ";", true, false},
        {"* has no timestamp", false, "*" + msg + ";", true, false},
        {"* has no timestamp, forced", true, "*" + msg + ";", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        avr_framer fr;
        fr.force_local_time = r.force_local;
        bool done = false;
        // done stays true once any byte has completed the frame, since the terminator comes last.
        for (char ch : r.line) done = fr.push(static_cast<uint8_t>(ch)) || done;
        ASSERT_TRUE(done);
        EXPECT_EQ(fr.frame().no_timestamp, r.no_ts);
        EXPECT_EQ(fr.frame().counter, r.counter);
    }
    // "#" keeps the counter flag of the frames before it.
    avr_framer fr;
    const std::string two = "@0102030405A6" + msg + ";#0102030405A6FF" + msg + ";";
    // The # frame carries a counter, so the counter flag is still set afterwards.
    for (char ch : two) fr.push(static_cast<uint8_t>(ch));
    EXPECT_TRUE(fr.frame().counter);
    EXPECT_TRUE(fr.frame().signal_present);
    // Byte 6 of the decoded header holds the # line's signal byte.
    EXPECT_EQ(fr.frame().decoded[6], 0xFF);
}

TEST(PlatformFrame, Decode) {
    struct Row {
        const char* legend;
        std::string escaped;
        bool ok;
        std::string decoded;
    } rows[] = {
        {"long frame", kLong, true, kTs + "B0" + kLongMsg},
        {"escaped signal byte", "1A32" + kTs + "1A1A" + kShortMsg, true, kTs + "1A" + kShortMsg},
        {"missing byte", "1A32" + kTs + "C1" + "5D484FDE0000", false, ""},
        {"extra byte", kShort + "00", false, ""},
        {"lone escape", "1A32" + kTs + "1A" + kShortMsg, false, ""},
        {"unknown type", "1A35" + kTs + "C1" + kShortMsg, false, ""},
        {"no leading escape", "0032" + kTs + "C1" + kShortMsg, false, ""},
        {"too short", "1A", false, ""},
    };
    // The escaped bytes must form exactly one frame whose length fits its type. A missing byte, an
    // extra byte, an undoubled escape, type '5', a first byte other than the escape, and input too
    // short to hold a type all fail. On success the escaped input comes back unchanged.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        auto v = hex(r.escaped);
        raw_frame_t f;
        bool ok = platform_frame_decode(v.data(), static_cast<int>(v.size()), f);
        EXPECT_EQ(ok, r.ok);
        if (ok) {
            EXPECT_EQ(to_hex(f.decoded, f.decoded_count), r.decoded);
            EXPECT_EQ(to_hex(f.escaped, f.escaped_len), r.escaped);
        }
    }
    // More than the escaped buffer holds.
    std::vector<uint8_t> big(100, kBeastEscape);
    // An escape followed by type '3' is a valid start, but 100 bytes are more than the escaped
    // buffer holds, so decoding fails.
    big[1] = '3';
    raw_frame_t f;
    EXPECT_FALSE(platform_frame_decode(big.data(), 100, f));
}
