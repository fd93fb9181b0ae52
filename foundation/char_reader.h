// Byte-stream readers with a time-out. Every read ends with one of four
// results, so callers handle a slow peer, a closed stream and a broken one
// the same way whatever they read: single bytes, blocks or lines.
//
// cTcpReader hands bytes out of one 4096-byte buffer that it refills from
// its socket; nothing is copied until the buffer is empty. A refill waits
// at most the reader's time-out (5 s unless set_timeout changed it), so no
// read blocks for longer than that without data. A peer that sends a byte
// just before each time-out would still hold a reader for ever: a reader
// that talks to one is given an overall deadline and a stop, which end
// every wait of the exchange (the connect and the request's sends
// included); a wait so ended is a time-out.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/bounded_io.h"

namespace nPP {

enum {
    kReadOk = 0,
    kReadTimeout = 1,  // no data within the reader's time-out
    kReadEnd = 2,      // the peer closed, the read limit is used up, or the body is complete
    kReadError = -1,
};

class cReader {
public:
    virtual ~cReader() = default;
    virtual int get_char(char* out) = 0;
    // Up to `length` bytes; *count tells how many arrived, also when the
    // result is a time-out or an error.
    virtual int read(char* out, int length, int* count) = 0;
    virtual int close() = 0;
    virtual int set_timeout(int seconds, int microseconds) = 0;
    // One line without its LF, every CR dropped. At most `length` bytes are
    // stored and then terminated, so `buffer` holds length + 1 bytes; a
    // longer line comes in pieces of `length` bytes, each with kReadOk.
    virtual int getline(char* buffer, int length) = 0;
};

class cTcpReader : public cReader {
public:
    static constexpr int kBufferSize = 4096;

    // Takes over `descriptor` (-1 for none) and closes it when destroyed.
    explicit cTcpReader(int descriptor);
    ~cTcpReader() override;
    cTcpReader(const cTcpReader&) = delete;
    cTcpReader& operator=(const cTcpReader&) = delete;

    int get_char(char* out) override;
    int read(char* out, int length, int* count) override;
    int close() override;
    int set_timeout(int seconds, int microseconds) override;
    int getline(char* buffer, int length) override;

    // Waits for data and receives one bufferful (at most `limit` bytes).
    int rebuffer();
    // kReadEnd once the limit is used up, else rebuffer().
    int refill();
    // Bytes that may still be received; -1 for no limit.
    int set_limit(int count);
    // Every later wait ends `ms` milliseconds from now at the latest.
    void set_deadline_ms(int64_t ms) { bounds_.expire_in_ms(ms); }
    // Every wait ends soon after `stop` says true.
    void set_stop(std::function<bool()> stop) { bounds_.stop = std::move(stop); }
    const io_bounds_t& bounds() const { return bounds_; }

    int avail = 0;  // bytes of `buffer` not yet handed out
    char buffer[kBufferSize];
    char* pos;      // the next byte to hand out; back at `buffer` whenever avail is 0
    int fd;
    int timeout_sec = 5;
    int timeout_usec = 0;
    int limit = -1;

protected:
    // The line loop behind both getline overrides. `framed` takes bytes from
    // the virtual get_char (an HTTP body) and ends the line where
    // body_used_up() says so; otherwise it reads the raw stream. *cut (when
    // given) tells that `length` bytes were stored without meeting the LF.
    int assemble_line(char* buffer, int length, bool framed, bool* cut);
    // Reads raw stream bytes up to and including the next LF.
    int skip_line_rest();
    virtual bool body_used_up() const { return false; }
    // The time-out in milliseconds, as poll takes it.
    int wait_ms() const;

    io_bounds_t bounds_;

private:
    int take(char* out, int length);
};

}  // namespace nPP
