// A small fixed-buffer line builder for the text outputs. Records are
// formatted once, without printf, and the same bytes go to every client;
// the numbers come out exactly as the printf conversions named on each
// method would print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class text_line {
public:
    static constexpr size_t kCapacity = 512;

    void clear() { n_ = 0; }
    const char* data() const { return buf_; }
    size_t size() const { return n_; }

    text_line& str(const char* s) {
        size_t l = std::strlen(s);
        return raw(s, l);
    }
    // What does not fit is cut off.
    text_line& raw(const char* s, size_t l) {
        // Kept apart from the cut, so that a literal's known length makes
        // the copy a few moves.
        if (l <= kCapacity - n_) {
            std::memcpy(buf_ + n_, s, l);
            n_ += l;
            return *this;
        }
        return raw_cut(s, l);
    }
    text_line& ch(char c) {
        if (n_ < kCapacity) buf_[n_++] = c;
        return *this;
    }
    text_line& u32(uint32_t v);                  // %u
    text_line& i32(int32_t v);                   // %d
    text_line& u32_pad(uint32_t v, int width);   // %0<width>u
    text_line& hex(uint32_t v, int width, bool upper);  // %0<width>X / %0<width>x
    text_line& fixed(double v, int decimals);    // %.<decimals>f

private:
    text_line& raw_cut(const char* s, size_t l);
    text_line& printf_fixed(double v, int decimals);

    char buf_[kCapacity];
    size_t n_ = 0;
};
