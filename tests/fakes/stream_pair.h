// One end of a connected stream socket pair for a reader under test; the
// test plays the peer: it writes the peer's bytes up front and closes its
// end, or keeps it open to provoke time-outs and sends more later.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/char_reader.h"

struct StreamPair {
    explicit StreamPair(const std::string& bytes, bool close_peer = true) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        reader_fd = sv[0];
        peer = sv[1];
        send(bytes);
        if (close_peer) close_peer_end();
    }
    ~StreamPair() {
        if (peer >= 0) close(peer);
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;

    void send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(peer, bytes.data() + off, bytes.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    void close_peer_end() {
        close(peer);
        peer = -1;
    }

    int reader_fd;  // handed to the reader, which owns it
    int peer;
};

// getline results until the first that is not 0 (at most 100 lines), with
// buffers of length + 1 bytes.
using reader_lines_t = std::vector<std::pair<int, std::string>>;
inline reader_lines_t read_lines(nPP::cReader& reader, int length) {
    reader_lines_t out;
    std::vector<char> buf(static_cast<size_t>(length) + 1);
    for (int i = 0; i < 100; ++i) {
        int res = reader.getline(buf.data(), length);
        out.emplace_back(res, buf.data());
        if (res != 0) break;
    }
    return out;
}
