// The satellite line and its commands. The descriptor is opened once by the
// main thread before the master thread (the uplink) and the command thread
// use it; it stays non-blocking, so neither ever waits on the modem.
#include "app/satellite.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/satellite_state.h"
#include "foundation/util.h"

std::atomic<int> g_satellite_fd{-1};

namespace {

void shell_run(const char* command) {
    int status = 0;
    util::shell_output(command, &status);
}

void terminate_self() { ::kill(::getpid(), SIGTERM); }

// Read by the command thread; replaced at load or by tests before any
// command thread runs.
std::atomic<void (*)(const char*)> g_run{shell_run};
std::atomic<void (*)()> g_terminate{terminate_self};

void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool stopped(const satellite_command_options_t& o) { return o.stop != nullptr && o.stop->load(); }

}  // namespace

int satellite_uart_configure(int fd, speed_t speed, uint8_t vtime, uint8_t vmin) {
    struct termios t;
    std::memset(&t, 0, sizeof t);
    cfmakeraw(&t);
    t.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = vtime;
    const int r = tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    return r;
}

int satellite_uart_open(const char* device) {
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (satellite_uart_configure(fd, B9600, 20, 1) != 0) {
        ::close(fd);
        return -1;
    }
    g_satellite_fd = fd;
    return fd;
}

bool satellite_uart_is_open() { return g_satellite_fd.load() != -1; }

int satellite_reader_start() {
    pthread_t t;
    const int r = pthread_create(&t, nullptr, satellite_command_thread, nullptr);
    if (r == 0) pthread_detach(t);
    return r;
}

satellite_actions_t satellite_default_actions() { return {shell_run, terminate_self}; }

satellite_actions_t satellite_set_actions(const satellite_actions_t& actions) {
    satellite_actions_t old{g_run.exchange(actions.run), g_terminate.exchange(actions.terminate)};
    return old;
}

int satellite_run_command(const char* text) {
    const char* command = nullptr;
    if (std::strcmp(text, "shutdown") == 0)
        command = "/sbin/shutdown -h now";
    else if (std::strcmp(text, "restart") == 0)
        command = "/sbin/shutdown -r now";
    if (command == nullptr) return 1;
    g_run.load()(command);
    return 0;
}

bool cSatelliteCommandParser::push(uint8_t byte) {
    if (!inside_) {
        if (byte == '@') {
            inside_ = true;
            count_ = 0;
        }
        return false;
    }
    if (byte == ';' || count_ == kSatelliteCommandMax) {
        text_[count_] = '\0';
        inside_ = false;
        return true;
    }
    text_[count_++] = static_cast<char>(byte);
    return false;
}

bool satellite_take_read(cSatelliteCommandParser& parser, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (parser.push(bytes[i]) && satellite_run_command(parser.command()) == 0) {
            // The signal handler starts an orderly shutdown; whatever else
            // came in this read is moot.
            g_terminate.load()();
            return true;
        }
    }
    return false;
}

void satellite_command_loop(int fd, const satellite_command_options_t& o, satellite_command_counters_t* counters) {
    cSatelliteCommandParser parser;
    uint8_t buffer[32];
    auto pause = [&] {
        if (counters) ++counters->pauses;
        pause_ms(o.pause_ms);
    };
    while (!stopped(o)) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, o.wait_ms);
        if (ready == 0) continue;
        if (ready < 0) {
            pause();
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (counters) ++counters->reads;
        if (n > 0) {
            satellite_take_read(parser, buffer, static_cast<size_t>(n));
            continue;
        }
        // A line that hung up reads as the end at once and forever, and poll
        // keeps calling it readable: without a pause this would spin.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) pause();
    }
}

void* satellite_command_thread(void*) {
    satellite_command_loop(g_satellite_fd.load(), satellite_command_options_t{});
    return nullptr;
}
