// Beast escaping of the outgoing stream: every 0x1a of a payload is doubled,
// so a single 0x1a followed by a type character always starts a message.
#pragma once

#include <cstddef>

constexpr unsigned char BEAST_ESC = 0x1a;

// `dst` must hold 2 * len bytes; returns the bytes written.
size_t BEAST_escape(unsigned char* dst, const unsigned char* src, size_t len);
