// Log capture. Everything the process prints through its standard output and
// standard error streams goes into a pipe; a filter thread reads it, puts the
// local time in front of each line and writes it to the log file and, unless
// quiet, to the console. Only the stdio streams are redirected: descriptors 1
// and 2 stay the console, so child processes write there uncaptured.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/singleton.h"

class OutputFilter : public Singleton<OutputFilter> {
public:
    // Called on the filter thread for every chunk read: one line with its
    // line feed, or at most 1999 bytes of a longer one, cut before a UTF-8
    // character that did not fit whole (so up to 3 bytes fewer).
    using line_callback_t = void (*)(const char* line, OutputFilter* filter, void* user_data);

    OutputFilter();
    ~OutputFilter() override;
    OutputFilter(const OutputFilter&) = delete;
    OutputFilter& operator=(const OutputFilter&) = delete;

    // Starts capture with the log writer: base names the files "<base>.log",
    // "<base>.1.log" and "<base>.2.log" (NULL: no file); mode <= 0 writes no
    // file, 1 and 2 keep that many older days, higher modes keep none.
    // 1 when capture runs, 0 otherwise (also when already started).
    int start(bool show_ms, bool echo, const char* base, int mode);
    // Starts capture with the caller's line handler and no log file.
    int start(line_callback_t callback, void* user_data);
    // Ends capture: hands on what is still in the pipe, gives the standard
    // streams back and closes the pipe. No other thread may print meanwhile.
    void stop();
    // Waits, at most timeout_ms, until everything printed so far has been
    // handed to the line handler, a trailing unfinished line included. True
    // when all of it was (or nothing is captured).
    bool drain(int timeout_ms = 1000);
    // printf straight to the console's error stream.
    int print_console(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The line handler of the log writer.
    static void write_line(const char* line, OutputFilter* filter, void* user_data);

protected:
    // Kept alive at exit, after a last drain: the filter thread is never
    // joined and other threads may print until the very end.
    void release_at_exit() override;

private:
    void run();
    // Reads what the pipe holds; false at its end.
    bool read_available(bool until_empty);
    void feed(const char* data, size_t n);
    void emit();
    void wake();
    void close_streams();

    FILE* console_out = nullptr;
    int out_fd = -1;
    FILE* console_err = nullptr;
    int err_fd = -1;
    FILE* pipe_in = nullptr;
    int pipe_out = -1;     // read end, non-blocking
    int wake_fd = -1;      // eventfd: stop and drain requests
    FILE* saved_stdout = nullptr;
    FILE* saved_stderr = nullptr;
    std::thread thread;
    std::atomic<bool> stop_flag{false};
    line_callback_t line_callback = nullptr;
    void* user_data = nullptr;

    // Filter thread only: the chunk being collected.
    char chunk_[2000];
    size_t chunk_len_ = 0;

    std::mutex drain_mutex_;
    std::condition_variable drain_cv_;
    uint64_t drain_requested_ = 0;
    uint64_t drain_done_ = 0;
    bool finished_ = false;  // the filter thread has left its loop
};

// Async-signal-safe: writes `text` straight to the descriptors the running
// capture writes to (the console unless quiet, and the log file), past the
// pipe and the filter thread, for a line that must not be lost when the
// process ends at once. False when no capture runs; nothing is written then.
bool output_filter_write_direct(const char* text, size_t length);

namespace output_filter_detail {
// "<base>.log" with the rotation its mode asks for when that file was last
// written on an earlier UTC day than `now`; otherwise opened for appending.
// NULL (after "Could not open %s for writing!\n" on standard error) when it
// cannot be opened, and, with nothing rotated, when the name holds anything
// but a regular file of one name of the program's own user (see
// util::own_file_refusal).
FILE* open_log_file(const std::string& base, int mode, time_t now);
// A captured chunk as the log writer writes it: each control character (see
// util::control_sequence) other than TAB and the line's own end (its LF,
// with a CR right before it), and each byte that is not part of UTF-8 text
// (see util::utf8_sequence), becomes "?", so that no escape sequence, bell
// or stray line break reaches the log or the console, not even as a raw
// byte 0x80 to 0x9F that a terminal set for 8-bit controls acts on. What
// is written is UTF-8 throughout. The program's own lines hold none of
// these and pass unchanged.
std::string log_text(const char* chunk);
}  // namespace output_filter_detail
