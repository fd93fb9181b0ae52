// The driver interface the reader thread drives: one object per reader
// thread, opened again on every reconnect.
#pragma once

#include <cstdint>

#include "pipeline/modes_message.h"

class Monitor;

class receiver {
public:
    virtual ~receiver() = default;

    // 0: a message was written to *out; 1: none this time (nothing within
    // the driver's read tick, or only frames that yield no message);
    // negative: the connection failed.
    virtual int read_message(modes_message_t* out) = 0;
    // As read_message, from what the driver has already read alone: it
    // never reads or waits, and returns 1 as soon as a message would need
    // more bytes. The reader takes the other messages of one read with it,
    // to hand them over together. Drivers without such bytes return 1.
    virtual int read_pending(modes_message_t* out) {
        (void)out;
        return 1;
    }
    // Prepares a freshly connected receiver; 0 on success.
    virtual int start() = 0;
    // Closes the connection; the object can be opened again.
    virtual void close() = 0;
    // False once the connection is known to be lost.
    virtual bool is_connected() = 0;

    // GPS-UTC offset for drivers whose receivers stamp GPS time; the others
    // have none and ignore it.
    virtual void set_utc_offset(int64_t seconds) { (void)seconds; }
    // Bytes skipped while hunting for a frame start, where the driver counts
    // them.
    virtual uint64_t resync_count() const { return 0; }
    // Publishes the driver's own counters as status values, where it keeps
    // any; the reader calls it with its periodic status values.
    virtual void publish_counts(Monitor& monitor) const { (void)monitor; }
};
