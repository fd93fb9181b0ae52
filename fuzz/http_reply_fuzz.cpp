// A server's reply is untrusted: the head and body readers must stay within
// their buffers, always terminate what they hand out, and end on a closed
// stream whatever the bytes say.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/http_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    // The first byte picks the body read and its length; the rest is the reply.
    const uint8_t mode = data[0];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int bufsize = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    size_t off = 1;
    while (off < size) {
        ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(sv[1]);

    nPP::cHTTPReader reader(sv[0]);
    reader.set_timeout(1, 0);
    if (reader.read_response() != 0) return 0;
    // An accepted length is a real one, and the body never passes it.
    if (reader.length_known && reader.body_left < 0) __builtin_trap();
    const bool by_length = reader.length_known && !reader.chunked;
    const long long promised = reader.body_left;
    long long delivered = 0;
    const int length = (mode >> 1) % 40;  // 0 included: it must fail cleanly
    char buf[41];
    for (int i = 0; i < 100000; ++i) {
        std::memset(buf, 'X', sizeof buf);
        const int before = reader.body_left;
        int r = (mode & 1) ? reader.getline(buf, length) : reader.read_body(buf, length);
        if (std::memchr(buf, 0, static_cast<size_t>(length) + 1) == nullptr) __builtin_trap();
        delivered += before - reader.body_left;
        if (by_length && (reader.body_left < 0 || delivered > promised)) __builtin_trap();
        if (r != 0) break;
        if (length == 0) __builtin_trap();  // a zero length must never succeed
    }
    return 0;
}
