/*
 * SHA1 collects bytes through add into a 64-byte block and folds each full block into the five
 * hash words with process_block. A 64-bit bit count travels alongside the block. result pads the
 * message once through pad and copies the words out. A call to add after the digest is finished,
 * or a count that overflows, sets corrupted_, after which add and result fail until reset restores
 * the standard initial values.
 */
#include "foundation/sha1.h"

#include <cstring>

#include "foundation/bytes.h"

namespace {

// Called only with 1, 5 and 30, so neither shift is by 32 bits.
uint32_t rotl(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

}  // namespace

SHA1::SHA1() { reset(); }

SHA1::~SHA1() = default;

void SHA1::reset() {
    h_[0] = 0x67452301u;
    h_[1] = 0xEFCDAB89u;
    h_[2] = 0x98BADCFEu;
    h_[3] = 0x10325476u;
    h_[4] = 0xC3D2E1F0u;
    length_low_ = 0;
    length_high_ = 0;
    std::memset(block_, 0, sizeof block_);
    index_ = 0;
    computed_ = 0;
    corrupted_ = 0;
}

// One byte into the block; false once the object is finished or corrupted.
bool SHA1::add(uint8_t byte) {
    if (computed_ || corrupted_) {
        corrupted_ = 1;
        return false;
    }
    block_[index_++] = byte;
    length_low_ += 8;
    // The low word wraps to 0 every 2^32 bits; the high word wrapping as well means more than 2^64
    // bits.
    if (length_low_ == 0 && ++length_high_ == 0) corrupted_ = 1;
    // Full blocks are processed at once, so index_ is below 64 whenever add returns.
    if (index_ == 64) process_block();
    return !corrupted_;
}

void SHA1::input(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!add(bytes[i])) return;
}

void SHA1::input(const char* bytes, size_t n) { input(reinterpret_cast<const unsigned char*>(bytes), n); }

void SHA1::input_string(const unsigned char* text) {
    for (; *text != 0; ++text) add(*text);
}

void SHA1::input_string(const char* text) { input_string(reinterpret_cast<const unsigned char*>(text)); }

void SHA1::input(unsigned char byte) { add(byte); }

void SHA1::input(char byte) { add(static_cast<uint8_t>(byte)); }

SHA1& SHA1::operator<<(unsigned char byte) {
    add(byte);
    return *this;
}

SHA1& SHA1::operator<<(char byte) {
    add(static_cast<uint8_t>(byte));
    return *this;
}

void SHA1::process_block() {
    static const uint32_t k[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = get_be32(block_ + 4 * t);
    // Each later schedule word is the XOR of four earlier ones rotated left by one.
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20)
            f = (b & c) | (~b & d);
        else if (t < 40)
            f = b ^ c ^ d;
        else if (t < 60)
            f = (b & c) | (b & d) | (c & d);
        else
            f = b ^ c ^ d;
        // k[t / 20] gives each group of 20 rounds its own constant, matching the four round
        // functions above.
        uint32_t temp = rotl(a, 5) + f + e + w[t] + k[t / 20];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    index_ = 0;
}

void SHA1::pad() {
    if (computed_ || corrupted_) return;
    // index_ is at most 63 here, so the 0x80 marker always fits in the current block.
    block_[index_++] = 0x80;
    // The length takes the last 8 bytes: 55 message bytes leave index_ 56 and finish in one block,
    // while 56 bytes leave 57 and need a second block.
    if (index_ > 56) {
        // No room left for the length: finish this block, start another.
        std::memset(block_ + index_, 0, static_cast<size_t>(64 - index_));
        process_block();
    }
    std::memset(block_ + index_, 0, static_cast<size_t>(56 - index_));
    put_be32(block_ + 56, length_high_);
    put_be32(block_ + 60, length_low_);
    process_block();
    // Marked finished, so pad does nothing on a later call and result can return the same digest
    // again.
    computed_ = 1;
}

int SHA1::result(uint32_t digest[5]) {
    // Checked before pad, so a corrupted object writes nothing to digest.
    if (corrupted_) return 0;
    pad();
    for (int i = 0; i < 5; ++i) digest[i] = h_[i];
    return 1;
}
