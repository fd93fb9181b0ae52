// A generic local output server ("raw" or "bs"): its name for log lines, its
// port, and the client list it serves. The records live in the settings
// block; main_body points `clients` and `client_count` at the server's own
// list before starting its thread.
#pragma once

#include <cstdint>

struct output_server_t {
    const char* name;
    uint16_t port;
    int* clients;       // 6 client socket descriptors
    int* client_count;  // valid entries in `clients`, 0..6
};
