// The serial layer of the SBS-1 USB driver: free functions on a descriptor,
// each 0 on success and -1 on failure. Reads wait at most 0.2 seconds
// (VTIME 2, VMIN 0), so a silent receiver never blocks the reader for long.
// A line that has hung up fails the read.
#pragma once

#include <map>
#include <string>

int serial_open(const char* path, int* handle);
void serial_close(int handle);
// 8 data bits, no parity, one stop bit, no flow control, raw; drops pending
// input.
int serial_set_format(int handle);
// 921600 or 3000000 (any rate the line-speed table knows); drops pending
// input.
int serial_set_speed(int handle, long baud);
// A read of nothing within the wait, or EAGAIN, is 0 with *read 0; a hung-up
// line is -1.
int serial_read(int handle, void* buffer, int length, int* read);
// A write of nothing or a failure is reported on standard error.
int serial_write(int handle, const void* bytes, int length, int* written);
// What one read asks for: always 128.
int serial_queue_length(int handle, int* n);
// The line cannot purge: always -1.
int serial_purge(int handle);
// No enumeration of USB serial adapters here: one device, no details.
int serial_device_count(unsigned* n);
int serial_device_list();

// Prints the serial devices (without a map), or fills the map with their
// names; at most 10.
void list_serial_devices(std::map<int, std::string>* names);
