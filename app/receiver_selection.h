// Receiver and output selection: turns the configuration into the run-time
// choices (online state, system kind, reader kind and receiver link, local
// outputs, web UI) once, on the main thread, before any worker starts.
#pragma once

#include "foundation/http_server.h"

// What selection touches outside the process besides shell commands (which
// go through util::shell_output and its command runner): marker files, the
// message counter file and the web UI start. Tests replace them; the
// defaults are the system's.
struct selection_hooks_t {
    bool (*file_exists)(const char* path);
    // Configures and starts the HTTP server: negative on failure.
    int (*start_httpd)(const httpd_config_t& config);
    const char* stats_path;
};
selection_hooks_t& selection_hooks();
void reset_selection_hooks();

// 0 on success, -1 when the sharing key is too short. A few configuration
// errors end the process with exit(-1).
int setup_receiver();
// Output set-up of the two receiver boxes.
void setup_outputs();


// Resolves `host` and writes its dotted address (at most 24 characters and
// the terminator) into `out`: 0, or -1 when the name does not resolve.
int host_to_text(const char* host, char out[25]);
