// What the application shell needs of the receiver pipeline: thread entry
// points and the few values the supervision loop publishes.
#pragma once

extern "C++" {
void* th_master_tcp(void*);
void* th_reader(void*);
void* th_basestation(void*);
// arg: the output server record to serve.
void* th_socket_server(void* arg);
}

// Fill count of the message ring.
int msg_ring_count();
constexpr int kMsgRingCapacity = 1024;

// Closes every BaseStation client socket and empties the list (shutdown).
void basestation_close_clients();
