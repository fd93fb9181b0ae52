// The generic local output servers ("raw" frames, "bs" text records) and the
// BaseStation listener. A server thread accepts clients and watches them
// (a client whose peer closes is dropped at once); the producing thread
// (reader or master) broadcasts without ever waiting on a client (see
// cClientList).
#pragma once

#include <cstddef>

#include "pipeline/client_list.h"
#include "pipeline/entry.h"
#include "pipeline/output_server.h"

void* th_socket_server(void* record);
int output_server_broadcast(const void* bytes, size_t length, output_server_t* record);
int output_server_add_client(output_server_t* record, int fd);
void* identity_pointer(void* p);

void* th_basestation(void*);


// Pauses of the server threads, in milliseconds; tests shorten them.
struct output_server_timing_t {
    int accept_pause_ms = 1000;      // after each accepted generic client
    int rebind_pause_ms = 5000;      // BaseStation listener after a failure
    int poll_ms = 2000;              // longest wait of a generic server between looks at the running flag
    int basestation_poll_ms = 5000;  // the same for the BaseStation listener
};
output_server_timing_t& output_server_timing();

// The port the BaseStation listener is bound to (0 while not listening).
int basestation_bound_port();
