// What the application shell needs of the receiver pipeline: thread entry
// points and the few values the supervision loop publishes.
#pragma once

#include <cstdint>

extern "C++" {
void* th_master_tcp(void*);
void* th_reader(void*);
void* th_basestation(void*);
// arg: the output server record to serve.
void* th_socket_server(void* arg);
}

// Fill count of the message ring.
int msg_ring_count();
// Messages the reader's pushes overwrote before the master took them.
uint64_t msg_ring_overwrites();
constexpr int kMsgRingCapacity = 1024;

// Shutdown of the BaseStation clients: first their sends are made to fail
// (the master thread may still be sending), then, once the master thread
// was joined, the sockets are closed and the list emptied.
void basestation_shutdown_clients();
void basestation_close_clients();

// The "raw" output's frame sink: sends to its clients, when it has any.
void raw_output_sink(const uint8_t* bytes, int length);

// Requests the reader thread takes from other threads: set the program clock
// from the next GPS-stamped message; install a new GPS-UTC offset.
void request_gps_time_set();
void flag_utc_offset_changed();
