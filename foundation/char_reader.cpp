/*
 * Buffered reading from a socket: get_char, read and getline hand out bytes from `buffer` at
 * `pos`, counting down `avail`, and call rebuffer only once it is empty. rebuffer waits through
 * bounded_poll with the reader's time-out and bounds_. It then receives at most `limit` bytes and
 * takes them off the limit; a limit that reaches 0 makes every later refill report kReadEnd.
 */
#include "foundation/char_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nPP {

namespace {
// Interrupted attempts rebuffer makes before it gives up with kReadTimeout.
constexpr int kRefillTries = 3;
}

cTcpReader::cTcpReader(int descriptor) : pos(buffer), fd(descriptor) { buffer[0] = 0; }

cTcpReader::~cTcpReader() {
    if (fd != -1) ::close(fd);
}

// Setting fd to -1 keeps the destructor from closing the descriptor a second time.
int cTcpReader::close() {
    ::close(fd);
    fd = -1;
    return 0;
}

int cTcpReader::set_timeout(int seconds, int microseconds) {
    timeout_sec = seconds;
    timeout_usec = microseconds;
    return 0;
}

int cTcpReader::set_limit(int count) {
    limit = count;
    return 0;
}

int cTcpReader::wait_ms() const {
    // Microseconds round up: 2 s and 1500 µs give 2000 + 2 = 2002 ms. A negative total gives 0, so
    // poll does not wait at all.
    int64_t ms = static_cast<int64_t>(timeout_sec) * 1000 + (static_cast<int64_t>(timeout_usec) + 999) / 1000;
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int cTcpReader::rebuffer() {
    for (int attempt = 0; attempt < kRefillTries; ++attempt) {
        int ready;
        if (fd < 0) {
            // poll would silently skip a negative descriptor and wait out the
            // time-out; a reader without a socket is broken, not slow.
            errno = EBADF;
            ready = -1;
        } else {
            ready = bounded_poll(fd, POLLIN, wait_ms(), bounds_);
        }
        if (ready == 0) return kReadTimeout;
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("cTcpReader::rebuffer() - select fault");
            return kReadError;
        }
        // A negative limit means none; its unsigned value is above any buffer.
        size_t want = kBufferSize;
        // Example: limit 100 receives at most 100 bytes, while limit -1 keeps the full 4096.
        if (static_cast<unsigned>(limit) < want) want = static_cast<unsigned>(limit);
        ssize_t n = ::recv(fd, buffer, want, 0);
        if (n == 0) return kReadEnd;
        if (n > 0) {
            avail = static_cast<int>(n);
            if (limit > 0) limit -= avail;
            pos = buffer;
            return kReadOk;
        }
        if (errno == EINTR) continue;
        std::perror("cTcpReader::rebuffer() - recv fault");
        return kReadError;
    }
    return kReadTimeout;
}

int cTcpReader::refill() { return limit == 0 ? kReadEnd : rebuffer(); }

int cTcpReader::get_char(char* out) {
    if (avail == 0) {
        if (limit == 0) return kReadEnd;
        int r = rebuffer();
        if (r != kReadOk) return r;
    }
    *out = *pos++;
    if (--avail == 0) pos = buffer;
    return kReadOk;
}

int cTcpReader::take(char* out, int length) {
    int n = avail < length ? avail : length;
    if (n <= 0) return 0;
    std::memcpy(out, pos, static_cast<size_t>(n));
    avail -= n;
    pos = avail == 0 ? buffer : pos + n;
    return n;
}

// Takes what is buffered, then refills until length bytes have come; an end after some bytes is
// still kReadOk. Example: 10 wanted, 4 buffered, peer closes: *count is 4 and the result kReadOk;
// no bytes at all gives kReadEnd.
int cTcpReader::read(char* out, int length, int* count) {
    int ignored;
    if (count == nullptr) count = &ignored;
    if (length < 0) length = 0;
    int done = take(out, length);
    *count = done;
    if (done == length) return kReadOk;
    while (limit != 0) {
        int r = rebuffer();
        if (r == kReadEnd) break;
        if (r != kReadOk) return r;
        done += take(out + done, length - done);
        *count = done;
        if (done == length) return kReadOk;
    }
    return done > 0 ? kReadOk : kReadEnd;
}

int cTcpReader::assemble_line(char* line, int length, bool framed, bool* cut) {
    if (cut != nullptr) *cut = false;
    line[0] = 0;
    if (length <= 0) return kReadError;
    int n = 0;
    for (;;) {
        char c;
        // The qualified call skips any override and reads the raw stream.
        int r = framed ? get_char(&c) : cTcpReader::get_char(&c);
        if (r != kReadOk) {
            line[n] = 0;
            return r;
        }
        if (c == '\n') {
            line[n] = 0;
            return kReadOk;
        }
        // Dropped CR bytes do not count toward length.
        if (c != '\r') line[n++] = c;
        if (framed && body_used_up()) {
            line[n] = 0;
            return kReadOk;
        }
        // The rest of the line stays in the stream for the next call or for skip_line_rest.
        if (n == length) {
            line[n] = 0;
            if (cut != nullptr) *cut = true;
            return kReadOk;
        }
    }
}

// Returns the first result that is not kReadOk, so a time-out mid-line leaves the rest unskipped.
int cTcpReader::skip_line_rest() {
    for (;;) {
        char c;
        int r = cTcpReader::get_char(&c);
        if (r != kReadOk) return r;
        if (c == '\n') return kReadOk;
    }
}

int cTcpReader::getline(char* line, int length) { return assemble_line(line, length, false, nullptr); }

}  // namespace nPP
