// Stand-ins until the master, the output servers, the raw recording and the
// SBS-1 receiver drivers are built.
#include "pipeline/entry.h"
#include "pipeline/reader_drivers.h"

void* th_basestation(void*) { return nullptr; }
void* th_socket_server(void*) { return nullptr; }

void raw_output_sink(const uint8_t*, int) {}
void raw_record_feed(const uint8_t*, int) {}
void raw_record_close() {}

namespace {
// A driver that never connects: the reader reports "E1" and retries.
class unavailable_receiver : public receiver {
public:
    int read_message(modes_message_t*) override { return -1; }
    int start() override { return -1; }
    void close() override {}
    bool is_connected() override { return false; }
};
}  // namespace

receiver* make_sbs1_driver(int) { return new unavailable_receiver; }
int open_sbs1_link(receiver*, const reader_link_t&) { return -1; }

// Text outputs and flights JSON come with the output issues.
#include "pipeline/master_hooks.h"

void output_csv_fields(aircraft_t*, const modes_message_t*) {}
void output_basestation_text(aircraft_t*, int) {}
int write_flights_json(char* buffer, uint32_t, int size) {
    static const char kEmpty[] = "qorv_callback({});";
    if (size < static_cast<int>(sizeof kEmpty)) return 0;
    for (unsigned i = 0; i < sizeof kEmpty; ++i) buffer[i] = kEmpty[i];
    return static_cast<int>(sizeof kEmpty) - 1;
}
