#include "pipeline/raw_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/config.h"
#include "foundation/gz_writer.h"
#include "pipeline/settings.h"
#include "service/entry.h"

namespace {

constexpr size_t kNameSize = 128;
// Files opened within one clock second get "_1", "_2", ... after the
// second rather than replacing each other; past this many, none opens.
constexpr unsigned kMaxSameSecond = 99;

// Built before main runs; at exit it finishes a stream still open through
// raw_record_write, while the stdio streams are still there.
cGzWriter g_writer;
FILE* g_file = nullptr;
char g_name[kNameSize];
uint32_t g_file_bytes = 0;
// errno of a block that could not be stored, 0 while none failed.
int g_write_error = 0;
// Set by the output function when the file reached its size. The change
// waits until the writer hands control back: finishing the stream from
// inside its own output call would cut the deflate pass that is running.
bool g_change_due = false;
time_t (*g_clock)() = nullptr;

// Creates a new file for the second `now`, never opening an existing one
// (nor following a link planted under its name).
FILE* create_file(const char* dir, unsigned long now) {
    char name[kNameSize];
    for (unsigned k = 0; k <= kMaxSameSecond; ++k) {
        const int n = k == 0 ? std::snprintf(name, sizeof name, "%s/raw_%lu.bin.gz", dir, now)
                             : std::snprintf(name, sizeof name, "%s/raw_%lu_%u.bin.gz", dir, now, k);
        if (n < 0 || static_cast<size_t>(n) >= sizeof name) return nullptr;  // name too long
        FILE* f = std::fopen(name, "wbxe");
        if (f) {
            // Unbuffered: each compressed block is one write, so a failure
            // shows at the block that hit it and everything before it is
            // in the file, also when the process is killed.
            std::setvbuf(f, nullptr, _IONBF, 0);
            if (g_writer.open(raw_record_write, nullptr, cGzWriter::kModeGzip, Z_DEFAULT_COMPRESSION)) {
                std::memcpy(g_name, name, sizeof name);
                return f;
            }
            // No stream to record into: leave no empty file behind.
            std::fclose(f);
            ::unlink(name);
            return nullptr;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

bool open_file() {
    const char* dir = lc_arg("raw-base-path", "/tmp");
    const time_t now = g_clock ? g_clock() : clock_now();
    g_file_bytes = 0;
    g_file = create_file(dir, static_cast<unsigned long>(now));
    return g_file != nullptr;
}

void close_file() {
    g_writer.close();  // the tail still goes to this file
    std::fclose(g_file);
    g_file = nullptr;
    g_change_due = false;
}

// After a block could not be stored: the file ends where the failure hit,
// as a decodable start of the stream, and recording stops for the run (a
// full disk does not empty itself, and every later file would be cut too).
// Returns true when that happened.
bool stop_after_write_error() {
    if (g_write_error == 0) return false;
    if (g_file) {
        std::fclose(g_file);
        g_file = nullptr;
    }
    g_change_due = false;
    g_sel.out_raw_record = 0;
    std::printf("[reader][e]Raw recording stopped, could not write %s: %s\n", g_name, std::strerror(g_write_error));
    g_write_error = 0;
    return true;
}

}  // namespace

void raw_record_feed(const uint8_t* bytes, int length) {
    if (!g_sel.out_raw_record) return;
    if (g_file == nullptr) {
        g_sel.out_raw_record = open_file() ? 1 : 0;
        if (g_file == nullptr) return;
    }
    g_writer.write(bytes, length);
    if (stop_after_write_error()) return;
    if (g_change_due) {
        close_file();
        if (stop_after_write_error()) return;
        g_sel.out_raw_record = open_file() ? 1 : 0;
    }
}

int raw_record_write(const void* bytes, int length, void*) {
    if (g_file == nullptr || length <= 0) return length;
    errno = 0;
    if (std::fwrite(bytes, static_cast<size_t>(length), 1, g_file) != 1) {
        // A block that did not fit would break everything after it: the
        // rest of the stream could not be decoded. End the stream here.
        g_write_error = errno != 0 ? errno : EIO;
        g_writer.abandon();
        return length;
    }
    g_file_bytes += static_cast<uint32_t>(length);
    if (g_file_bytes >= kRawRecordFileBytes) g_change_due = true;
    return length;
}

int raw_record_start() {
    if (g_file) return 1;  // a second stream would leave the first one unfinished
    return open_file() ? 1 : 0;
}

int raw_record_stop() {
    if (g_file) close_file();
    stop_after_write_error();
    return 1;
}

void raw_record_set_clock(time_t (*clock)()) { g_clock = clock; }
