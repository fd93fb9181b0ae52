/*
 * Checks SHA1 against known digests, with each message fed at once and in pieces of many sizes. It
 * also checks that the byte, operator<< and text inputs agree, that result() can be called twice,
 * and what happens to input given after result(). hex prints the five 32-bit words as 40 lowercase
 * hex digits.
 */
#include "foundation/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const uint32_t d[5]) {
    char buf[41];
    std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x%08x", d[0], d[1], d[2], d[3], d[4]);
    return buf;
}

// Feeds the message in slices of piece bytes, with a shorter last slice. A piece longer than the
// message sends it in one call. An empty message sends nothing, so padding alone must give the
// empty digest. A result of 1 means success.
std::string digest_in_pieces(const std::string& message, size_t piece) {
    SHA1 sha;
    for (size_t off = 0; off < message.size(); off += piece)
        sha.input(message.data() + off, std::min(piece, message.size() - off));
    uint32_t d[5];
    EXPECT_EQ(sha.result(d), 1);
    return hex(d);
}

struct Vector {
    const char* legend;
    std::string message;
    const char* digest;
};

// bytes holds the values 0 to 255 three times over, 768 bytes in all. The lengths 55 to 65
// straddle the padding edge: 55 bytes plus the 0x80 byte and the 8-byte length fill one 64-byte
// block exactly, while 56 bytes need a second block.
std::vector<Vector> vectors() {
    std::string bytes;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return {
        // The three test messages of FIPS 180-1.
        {"FIPS 180-1 abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"FIPS 180-1 two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"FIPS 180-1 a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"55 bytes: padding fits one block", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"56 bytes: padding needs a second block", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {"63 bytes", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {"64 bytes", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {"65 bytes", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {"every byte value", bytes, "ac2a264c8ec1f4232a40854e8239bc3a697ab1d2"},
    };
}

}  // namespace

TEST(Sha1, VectorsAtOnceAndInPieces) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.legend);
        // 1000001 is longer than any message, so it is the all-at-once case. 1 and 3 cross block
        // edges at odd offsets, 55 to 65 sit at the padding edges, and 4096 spans many blocks per
        // call.
        for (size_t piece : {size_t(1000001), size_t(1), size_t(3), size_t(55), size_t(63), size_t(64), size_t(65), size_t(4096)})
            EXPECT_EQ(digest_in_pieces(v.message, piece), v.digest) << "pieces of " << piece;
    }
}

TEST(Sha1, ByteAndTextInputsAgreeWithInput) {
    const Vector v = vectors()[9];  // every byte value, NUL included
    SHA1 by_byte;
    for (size_t i = 0; i < v.message.size(); ++i) {
        // Alternating the two single-byte forms shows that both add the same byte, including NUL
        // and values above 127.
        if (i % 2)
            by_byte << v.message[i];
        else
            by_byte.input(static_cast<unsigned char>(v.message[i]));
    }
    uint32_t d[5];
    ASSERT_EQ(by_byte.result(d), 1);
    EXPECT_EQ(hex(d), v.digest);

    SHA1 text;
    text.input_string("ab");
    // input_string accepts both char and unsigned char text. Calling pad() before result() does
    // not pad twice, since the digest still matches "abc".
    text.input_string(reinterpret_cast<const unsigned char*>("c"));
    text.pad();
    ASSERT_EQ(text.result(d), 1);
    EXPECT_EQ(hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A second result() call returns the same digest rather than padding the state again.
TEST(Sha1, ResultTwiceGivesTheSameDigest) {
    SHA1 sha;
    sha.input_string("abc");
    uint32_t first[5], second[5];
    ASSERT_EQ(sha.result(first), 1);
    ASSERT_EQ(sha.result(second), 1);
    EXPECT_EQ(hex(first), hex(second));
    EXPECT_EQ(hex(first), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// After result(), zero-length input is harmless. Any real byte makes the next result() return 0
// and leave the output unwritten, until reset() gives back a fresh hasher.
TEST(Sha1, MisuseCorruptsUntilReset) {
    struct Case {
        const char* legend;
        void (*after_result)(SHA1&);
        int result;
    };
    const Case cases[] = {
        {"input of 0 bytes", [](SHA1& s) { s.input("x", 0); }, 1},
        {"empty text", [](SHA1& s) { s.input_string(""); }, 1},
        {"input of bytes", [](SHA1& s) { s.input("x", 1); }, 0},
        {"text", [](SHA1& s) { s.input_string("x"); }, 0},
        {"one byte", [](SHA1& s) { s << 'x'; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        SHA1 sha;
        sha.input_string("abc");
        uint32_t d[5] = {1, 2, 3, 4, 5};
        ASSERT_EQ(sha.result(d), 1);
        c.after_result(sha);
        // The output is preset to 7s, so it shows whether a failing result() wrote to it.
        uint32_t again[5] = {7, 7, 7, 7, 7};
        EXPECT_EQ(sha.result(again), c.result);
        if (c.result == 0) {
            EXPECT_EQ(again[0], 7u);  // nothing written
        }
        sha.reset();
        sha.input_string("abc");
        ASSERT_EQ(sha.result(d), 1);
        EXPECT_EQ(hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
}
