/*
 * Supplies the hooks the reader uses outside tests. Driver creation and link opening are chosen by
 * reader kind; sleep, exit and a monotonic millisecond clock are wrapped; host names are turned
 * into dotted text. The remaining hooks point straight at the program's clock, GPS-time and
 * raw-record functions.
 */
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/resolver.h"
#include "foundation/socket.h"

#include "pipeline/reader.h"
#include "pipeline/entry.h"
#include "pipeline/raw_record.h"
#include "pipeline/reader_drivers.h"
#include "service/entry.h"

namespace {

// Kinds 1 and 2 get the SBS driver, and kinds 5 to 8 the Beast/AVR one. Any other kind returns
// nullptr, which makes the reader exit.
receiver* make_driver(int kind, const char* init) {
    switch (kind) {
    case 1:
    case 2:
        return make_sbs1_driver(kind);
    case 5:
    case 6:
    case 7:
    case 8:
        return make_beast_driver(init);
    default:
        return nullptr;
    }
}

// Every kind other than 1 and 2 goes to the Beast/AVR link.
int open_link(receiver* driver, const reader_link_t& link) {
    return link.kind == 1 || link.kind == 2 ? open_sbs1_link(driver, link) : open_beast_link(driver, link);
}

void sleep_seconds(unsigned s) { ::sleep(s); }
void exit_process(int status) { std::exit(status); }

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12345 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Returns false when resolve_host gives INADDR_NONE. A smaller out_size truncates the text, still
// ending it with a zero.
bool reader_resolve(const char* host, char* out, size_t out_size) {
    const in_addr_t a = resolve_host(host);
    if (a == INADDR_NONE) return false;
    char text[24];
    ip_to_text(a, text);
    std::snprintf(out, out_size, "%s", text);
    return true;
}

reader_hooks_t default_reader_hooks() {
    reader_hooks_t h;
    h.make_driver = make_driver;
    h.open_link = open_link;
    h.resolve = reader_resolve;
    h.sleep_s = sleep_seconds;
    h.exit_process = exit_process;
    h.monotonic_ms = monotonic_ms;
    h.clock_now = clock_now;
    h.clock_now_tv = clock_now_tv;
    h.clock_set_from_gps = clock_set_from_gps;
    h.gps_time_enabled = gps_time_enabled;
    h.gps_time_valid = gps_time_valid;
    h.gps_time_seconds = gps_time_seconds;
    h.gps_utc_offset = gps_utc_offset;
    h.gps_time_check = gps_time_check;
    h.set_receiver_timestamp_class = set_receiver_timestamp_class;
    h.raw_record_stop = raw_record_stop;
    return h;
}
