#include "pipeline/raw_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
uint32_t g_file_bytes = 0;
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
            if (g_writer.open(raw_record_write, nullptr, cGzWriter::kModeGzip, Z_DEFAULT_COMPRESSION)) return f;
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

}  // namespace

void raw_record_feed(const uint8_t* bytes, int length) {
    if (!g_sel.out_raw_record) return;
    if (g_file == nullptr) {
        g_sel.out_raw_record = open_file() ? 1 : 0;
        if (g_file == nullptr) return;
    }
    g_writer.write(bytes, length);
    if (g_change_due) {
        close_file();
        g_sel.out_raw_record = open_file() ? 1 : 0;
    }
}

int raw_record_write(const void* bytes, int length, void*) {
    if (g_file == nullptr || length <= 0) return length;
    if (std::fwrite(bytes, static_cast<size_t>(length), 1, g_file) != 1) return length;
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
    return 1;
}

void raw_record_set_clock(time_t (*clock)()) { g_clock = clock; }
