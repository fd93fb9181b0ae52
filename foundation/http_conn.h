// A web UI connection between the server's threads: the reader owns it
// while its next request arrives, a worker while that request is answered.
// It travels through the worker queue as the accepted socket it wraps.
#pragma once

#include <cstdint>

#include "foundation/fifo.h"
#include "foundation/http_request_assembly.h"

struct http_conn : cfifofd {
    explicit http_conn(int descriptor) : cfifofd(descriptor) {}
    const char* type_name() const override { return "http_conn"; }

    http_request_assembly request;
    int served = 0;        // requests answered on it
    int64_t begun_ms = 0;  // when the reader began waiting for its request
    int64_t last_ms = 0;   // when its last byte arrived
};

// Ends a connection without resetting it: see http_server.cpp.
void http_end_connection(int fd);
