/*
 * Copies `src` to `dst`, writing each escape byte twice, and returns the escaped length.
 */
#include "core/beast.h"

size_t BEAST_escape(unsigned char* dst, const unsigned char* src, size_t len) {
    unsigned char* out = dst;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = src[i];
        *out++ = c;
        if (c == BEAST_ESC) *out++ = c;
    }
    return static_cast<size_t>(out - dst);
}
