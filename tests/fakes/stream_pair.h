// One end of a connected stream socket pair for a reader under test; the
// test plays the peer: it writes the peer's bytes up front and closes its
// end, or keeps it open to provoke time-outs and sends more later.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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
