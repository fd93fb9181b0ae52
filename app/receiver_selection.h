// Receiver and output selection: turns the configuration into the run-time
// choices (online state, system kind, reader kind and receiver link, local
// outputs, web UI) once, on the main thread, before any worker starts.
#pragma once

#include <cstdint>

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

// Test hook, not a configuration key: the environment variable
// KESTRAD_TEST_PORTS="WEB,RAW,BS,BASESTATION" moves the web UI and the local
// output servers, so that tests of the whole program never meet each other or
// a running station. An empty field keeps that port.
struct test_ports_t {
    uint16_t web = 0, raw = 0, bs = 0, basestation = 0;
};
constexpr const char* kTestPortsVariable = "KESTRAD_TEST_PORTS";
// False (and *out untouched) unless the text is up to four comma-separated
// fields, each empty or a decimal port 1..65535.
bool parse_test_ports(const char* text, test_ports_t* out);

// The value `bs` takes when neither the command line nor the file sets it:
// "yes" on a generic system, "no" on the built-in system kinds (known once
// selection ran).
const char* bs_default();

// The decoder program that a receiver kind starts as its child ("dvbt":
// "/usr/lib/qorv/dump1090"), or null for a kind that starts none.
const char* decoder_program_default(const char* receiver);

// How a receiver kind's reader opens `path`: the decoder program it starts,
// a device named by the text before the first "@" (a speed may follow), a
// device named by the whole text, or not at all (kinds that read `host`,
// and unknown ones).
enum class path_use { decoder, device_before_at, whole_device, unused };
path_use receiver_path_use(const char* receiver);

// 0 on success, -1 when the sharing key is too short. A few configuration
// errors end the process with exit(-1).
int setup_receiver();
// Output set-up of the two receiver boxes.
void setup_outputs();


// Resolves `host` and writes its dotted address (at most 24 characters and
// the terminator) into `out`: 0, or -1 when the name does not resolve.
int host_to_text(const char* host, char out[25]);
