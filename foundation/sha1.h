// SHA-1 message digest (FIPS 180-1) over bytes fed in pieces. The feed
// login token and the statistics uploads read the digest as five 32-bit
// words printed with "%08x" each.
//
// Misuse (adding bytes after result()) and a message longer than 2^64 bits
// set a corrupted flag; result() then fails until reset().
#pragma once

#include <cstddef>
#include <cstdint>

class SHA1 {
public:
    SHA1();
    virtual ~SHA1();

    void reset();
    void input(const char* bytes, size_t n);
    void input(const unsigned char* bytes, size_t n);
    // The bytes of a NUL-terminated text, without the NUL.
    void input_string(const char* text);
    void input_string(const unsigned char* text);
    void input(char byte);
    void input(unsigned char byte);
    SHA1& operator<<(char byte);
    SHA1& operator<<(unsigned char byte);

    // Finishes the digest (once) and copies H0 to H4 out: 1, or 0 with
    // nothing written when the object is corrupted.
    int result(uint32_t digest[5]);
    // The finishing step of result() alone: pads the message and processes
    // the last block(s). Does nothing once finished or corrupted.
    void pad();

private:
    bool add(uint8_t byte);
    void process_block();

    uint32_t h_[5];
    uint32_t length_low_;   // message length in bits
    uint32_t length_high_;
    uint8_t block_[64];
    int index_;             // bytes in block_
    uint8_t computed_;
    uint8_t corrupted_;
};
