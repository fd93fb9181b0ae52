#include "pipeline/receiver_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Connects without blocking and polls in 100 ms steps. Besides the connect outcome, only a cleared
// running flag ends the wait; a null running pointer waits for the outcome alone. Returns a
// blocking socket, or -1 on any failure, with the socket closed.
int receiver_tcp_connect(struct in_addr address, int port, const std::atomic<uint8_t>* running) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = address;
    int r = ::connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno == EINPROGRESS) {
        for (;;) {
            struct pollfd p = {s, POLLOUT, 0};
            int n = ::poll(&p, 1, 100);
            if (n > 0) {
                int err = 0;
                socklen_t l = sizeof err;
                // A writable socket means the connect finished; SO_ERROR tells whether it
                // succeeded.
                getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l);
                r = err == 0 ? 0 : -1;
                break;
            }
            if (n < 0 && errno != EINTR) {
                r = -1;
                break;
            }
            if (running && !running->load()) {
                r = -1;
                break;
            }
        }
    }
    if (r != 0) {
        ::close(s);
        return -1;
    }
    // Callers get a blocking socket; close-on-exec stays set.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    return s;
}
