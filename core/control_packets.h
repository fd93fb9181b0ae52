// Control packets from the collector, as the TB thread reads them.
//
// Layout (big-endian):  type u16 | total length u16 (header included) | payload
// A packet is at most 128 bytes. The reader keeps a 128-byte buffer; a
// header announcing a length outside 4..128 cannot be resynchronised on
// (there is no marker), so the whole buffer is dropped.
#pragma once

#include <cstddef>

constexpr size_t TB_BUFFER_SIZE = 128;
constexpr size_t TB_HEADER_SIZE = 4;
constexpr unsigned TB_TYPES = 6;
constexpr unsigned TB_TYPE_FILTER = 4;

// Handles every complete packet at the front of buf[0..n), moves what is
// left to the front and returns its length (always below TB_BUFFER_SIZE).
size_t TB_process(unsigned char* buf, size_t n);
