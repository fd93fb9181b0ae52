// Raw recording: the receiver's byte stream, exactly as the Beast/AVR driver
// reads it, in gzip files of about 5 MiB named "<raw-base-path>/raw_<s>.bin.gz"
// after the program clock's second at which each file was opened. Each file
// holds one complete gzip stream; a file change loses no byte.
//
// Everything here runs on the reader thread; the switch (the settings
// block's `raw-record` output switch) is set before that thread starts. A
// file that cannot be created turns the switch off for the rest of the run,
// silently. A block that cannot be written (a full disk) ends the stream
// where it stands, closes the file, whose start stays decodable, turns the
// switch off for the rest of the run and prints one error line.
#pragma once

#include <cstdint>
#include <ctime>

// A file is changed once its compressed bytes reach this.
constexpr uint32_t kRawRecordFileBytes = 5242880;

// The driver's bytes hook: records a chunk as read while the switch is set,
// opening a file first when none is open.
void raw_record_feed(const uint8_t* bytes, int length);
// The writer's output function: stores one compressed block in the current
// file; returns `length`.
int raw_record_write(const void* bytes, int length, void* user);
// Opens a file and starts its stream without touching the switch: 1 when a
// file is open afterwards, else 0.
int raw_record_start();
// Finishes the stream and closes the file, when one is open; 1. A tail that
// cannot be written ends the recording as any failed block does.
int raw_record_stop();

// Test hook: the clock that names the files (nullptr: the program clock).
void raw_record_set_clock(time_t (*clock)());
