// Stand-ins until the master, the output servers and the SBS-1 receiver
// drivers are built.
#include "pipeline/entry.h"
#include "pipeline/reader_drivers.h"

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
