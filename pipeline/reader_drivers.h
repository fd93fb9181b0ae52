// The drivers behind each reader kind, as the reader thread makes and opens
// them.
#pragma once

#include <cstddef>

#include "pipeline/reader.h"

// Reader kinds 1 (TCP) and 2 (USB): the SBS-1/SBS-3 drivers.
receiver* make_sbs1_driver(int kind);
int open_sbs1_link(receiver* driver, const reader_link_t& link);
// Reader kinds 5 to 8: the Beast/AVR driver.
receiver* make_beast_driver(const char* init);
int open_beast_link(receiver* driver, const reader_link_t& link);
// Host name or dotted address to dotted text; false when unresolved.
bool reader_resolve(const char* host, char* out, size_t out_size);
