// Arbitrary receiver bytes through the Beast, AVR and platform-frame
// parsers, each frame converted and rebuilt as the re-output would, and the
// same bytes once more through the driver itself reading an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/beast_convert.h"
#include "pipeline/beast_driver.h"
#include "pipeline/beast_framing.h"

namespace {

time_t fixed_seconds() { return 1700000000; }
void fixed_now(struct timeval* tv) {
    tv->tv_sec = 1700000000;
    tv->tv_usec = 1;
}

frame_clock_t fixed_clock() { return {fixed_seconds, fixed_now, fixed_now}; }

// Aborts when a frame's decoded count or escaped length lies outside its buffer capacity, or when
// a converted message has a time of day past 86399 s or nanoseconds at or above one second. The
// AVR line and the timestamp hiding run only to exercise memory access; their results are ignored.
void check_frame(raw_frame_t& f, convert_state_t& st) {
    if (f.decoded_count < 0 || f.decoded_count > raw_frame_t::kDecodedCapacity) abort();
    if (f.escaped_len < 0 || f.escaped_len > raw_frame_t::kEscapedCapacity) abort();
    modes_message_t m;
    if (convert_beast_frame(f, st, fixed_clock(), &m) == 0) {
        if (m.ts_sod > 86399 || m.ts_nsec > 999999999) abort();
        (void)m.modes_address();
    }
    char line[64];
    (void)avr_line(f, line, sizeof line);
    hide_beast_timestamp(f.escaped, f.escaped_len, 0x1A);
}

// The driver reading the bytes as a file: Beast, or AVR text when the first
// byte says so.
void through_driver(const uint8_t* data, size_t size) {
    // Created once per process and reused. Truncating to zero before writing keeps a longer
    // earlier input from leaving bytes past `size`; if creation fails, every later call returns at
    // once.
    static const int mfd = memfd_create("beast-fuzz", MFD_CLOEXEC);
    if (mfd < 0 || ftruncate(mfd, 0) != 0) return;
    if (size && pwrite(mfd, data, size, 0) != static_cast<ssize_t>(size)) return;
    const std::string url = "file:///proc/self/fd/" + std::to_string(mfd);
    cSBS1Beast d("");
    d.clock = fixed_clock();
    d.set_read_tick(false, 0, 0);
    // Bit 0 of the first byte sets option "g" before opening. Bit 2 switches the format to AVR
    // only once open has succeeded.
    if (size && (data[0] & 1)) d.set_options("g");
    if (d.open(url.c_str()) != 0) return;
    if (size && (data[0] & 4)) d.format = cSBS1Beast::FMT_AVR;
    d.start();
    modes_message_t m;
    // The cap of 100000 reads stops a driver that keeps returning non-negative values from hanging
    // the run.
    for (int i = 0; i < 100000 && d.read_message(&m) >= 0; ++i) {
    }
    d.close();
}

// Decoded bytes, '|', escaped bytes and the type character form one string, so whole frames
// compare with ==.
std::string frame_bytes(const raw_frame_t& f) {
    return std::string(reinterpret_cast<const char*>(f.decoded), static_cast<size_t>(f.decoded_count)) + '|' +
           std::string(reinterpret_cast<const char*>(f.escaped), static_cast<size_t>(f.escaped_len)) + f.type;
}

// Bytes taken in runs must frame exactly as bytes taken one at a time.
template <typename Framer>
void runs_match_bytes(const uint8_t* data, size_t size, int run) {
    Framer one, runs;
    std::vector<std::string> want, got;
    for (size_t i = 0; i < size; ++i)
        if (one.push(data[i])) want.push_back(frame_bytes(one.frame()));
    size_t at = 0;
    // Each feed must take at least one and at most n bytes, and may stop short only on a completed
    // frame. For example, size 10 with run 4 feeds 4, 4 and 2 bytes when no frame completes early.
    while (at < size) {
        const int n = static_cast<int>(size - at < static_cast<size_t>(run) ? size - at : static_cast<size_t>(run));
        bool complete = false;
        const int used = runs.feed(data + at, n, &complete);
        if (used < 1 || used > n || (!complete && used != n)) abort();
        at += static_cast<size_t>(used);
        if (complete) got.push_back(frame_bytes(runs.frame()));
    }
    if (got != want) abort();
    for (int d = 0; d < kFramingDrops; ++d)
        if (one.drops[d] != runs.drops[d]) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    convert_state_t st;
    beast_framer b;
    avr_framer a;
    // The same first-byte bits also choose the driver's options later.
    b.counter_timestamps = size && (data[0] & 1);
    a.force_local_time = size && (data[0] & 2);
    for (size_t i = 0; i < size; ++i) {
        if (b.push(data[i])) check_frame(b.frame(), st);
        if (a.push(data[i])) check_frame(a.frame(), st);
    }
    // Each 100-byte slice is decoded on its own, and the last may be shorter: size 250 gives 100,
    // 100 and 50.
    for (size_t off = 0; off < size; off += 100) {
        raw_frame_t f;
        const int n = static_cast<int>(size - off < 100 ? size - off : 100);
        if (platform_frame_decode(data + off, n, f)) check_frame(f, st);
    }
    // The last byte picks a run length from 1 to 61. For example, 200 % 61 = 17 gives 18.
    const int run = size ? 1 + data[size - 1] % 61 : 1;
    runs_match_bytes<beast_framer>(data, size, run);
    runs_match_bytes<avr_framer>(data, size, run);
    through_driver(data, size);
    return 0;
}
