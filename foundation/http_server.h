// The embedded HTTP server behind the web UI: one listener thread, a few
// worker threads, an installable request handler and a store of named
// in-memory contents.
#pragma once

#include <cstdint>

// Answers one request on `sock` itself and returns non-zero, or returns 0
// when the request is not its own (the server then serves it from the
// store). `params` holds `param_count` percent-decoded query parts and a
// null entry; `headers` is the request after its first line; `host` the
// value of the "Host: " header or null.
typedef int (*httpd_handler_t)(int sock, const char* path, char** params, int param_count, const char* headers,
                               const char* host);

struct httpd_config_t {
    uint16_t port;
    char bind_address[24];  // dotted IPv4; "0.0.0.0" is every interface
    int reserved;           // not read by the server
    const char* log_prefix;
    uint8_t quiet;
    uint8_t serve_files;  // names missing from the store may be read from disk
    uint8_t use_store;    // requests the handler leaves are served from the store
    char document_root[513];
    httpd_handler_t handler;
};

class cHTTPServer {
public:
    int configure(const httpd_config_t& config);
    // Starts the listener and `workers` worker threads: `workers`, or -1.
    int start(int workers);
    int stop();
    // Stores or replaces a named content; a length of -1 means strlen(data).
    void set_content(const char* name, const char* data, int length);
};

// The process-wide server.
cHTTPServer& http_server();
