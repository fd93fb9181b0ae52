// Small helpers shared by every subsystem. Everything here is stateless and
// callable from any thread, except the thread-name registry (serialised on
// its own mutex) and the command runner (a test hook set before threads run).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace util {

// Great-circle distance in nautical miles, single precision:
// latitudes in degrees and the longitude difference lon2 - lon1.
float distance_nm(float lat1, float lat2, float dlon);

// "~" (HOME), "./" (the program's directory), other "/" or "." paths made
// canonical when they exist, bare relative paths put beside the program.
std::string expand_path(const std::string& path);

bool write_pid_file(const char* path);

// Fast decimal parsers for trusted, well-formed numbers: an optional sign,
// digits, an optional "." and at most 7 fraction digits (further ones are
// ignored). Nothing is validated: every other character counts as its code
// minus '0'. atof_fast wraps at 32 bits, atod_fast at 64.
float atof_fast(const char* text);
double atod_fast(const char* text);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(const std::string& bytes);

// Value of an upper-case hexadecimal digit ("0"-"9", "A"-"F"); other
// characters give values outside 0-15 (taken modulo 256).
int hex_value(char c);

// Cuts `text` in place at `delim` into at most `max` parts. parts[] must
// hold max + 1 entries: the entry after the last part is set to NULL. The
// last part keeps any further delimiters. NULL text (or max < 1) gives 0.
int split(char* text, char** parts, char delim, int max);

// strncpy that always terminates (size 0 writes nothing).
char* safe_strncpy(char* dst, const char* src, size_t size);

// Runs `command` through "/bin/bash -c" in a child whose standard input and
// output are pipes; the parent's ends go to *to_child / *from_child (closed
// when the pointer is NULL). Standard error is inherited. The child's pid,
// or a negative value when nothing was started.
pid_t spawn_shell(const char* command, int* to_child, int* from_child, const char* workdir);

// SIGKILL, reap, and the exit-code byte of the wait status.
int kill_process(pid_t pid);

// What `command` prints on standard output, trailing white space removed;
// *status gets the wait status (0: exited with 0) or -1 when no child could
// be started. Goes through the command runner below.
std::string shell_output(const char* command, int* status);

// The command runner behind shell_output. Tests install a fake to answer
// commands (ping, ps, ...) without running them; an empty function restores
// the real shell. Install it before other threads call shell_output.
using command_runner_t = std::function<std::string(const char* command, int* status)>;
void set_command_runner(command_runner_t runner);
// The real shell, for fakes that pass some commands through.
std::string run_shell(const char* command, int* status);

// GET of a small document at an "http://host/path" URL, blocking: the body,
// or the empty text on any failure (the reader prints why). No port is
// parsed from the URL; `port` is there for tests.
std::string http_get(const std::string& url, int port = 80);

// Registers the calling thread's name (cut to 15 characters) and hands it to
// the kernel, where ps and /proc show it.
void set_thread_name(const char* name);
// The name registered for the calling thread, or "???".
std::string get_thread_name();

}  // namespace util
