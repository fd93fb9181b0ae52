// The generic local output servers ("raw" frames, "bs" text records) and the
// BaseStation listener. A server thread only adds clients; the producing
// thread (reader or master) sends without a lock and drops a client whose
// send fails. Counts are atomics: a slot is written before the count that
// makes it visible (release), and senders read the count first (acquire).
#pragma once

#include <cstddef>

#include "pipeline/entry.h"
#include "pipeline/output_server.h"

void* th_socket_server(void* record);
int output_server_broadcast(const void* bytes, size_t length, output_server_t* record);
// Sends one record whole to a client socket: true when all of it went. A
// send interrupted by a signal before anything went is retried, not taken
// for a dead client: the process's signal handlers do not restart calls.
bool client_send(int fd, const void* bytes, size_t length);
int output_server_add_client(output_server_t* record, int fd);
int output_server_remove_client(output_server_t* record, int index);
void* identity_pointer(void* p);

void* th_basestation(void*);


// Pauses of the server threads, in milliseconds; tests shorten them.
struct output_server_timing_t {
    int accept_pause_ms = 1000;  // after each accepted generic client
    int rebind_pause_ms = 5000;  // BaseStation listener after a failure
};
output_server_timing_t& output_server_timing();

// The port the BaseStation listener is bound to (0 while not listening).
int basestation_bound_port();
