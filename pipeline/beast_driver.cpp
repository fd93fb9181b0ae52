// The connection side of cSBS1Beast: parsing the receiver link, opening each
// kind of source, the option commands sent at start, reading raw bytes, and
// closing (including the end of a child process).
#include "pipeline/beast_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/resolver.h"
#include "foundation/util.h"
#include "pipeline/reader_drivers.h"
#include "pipeline/receiver_connect.h"
#include "pipeline/settings.h"

namespace {

// Defaults for a platform without a receiver: opening and reading always fail, and closing does
// nothing.
int no_air_open(int, int) { return -1; }
int no_air_read(uint8_t*, int) { return -1; }
void no_air_close() {}

// The hooks that open_air() and close() call; set_air_hooks() swaps them as a whole.
air_hooks_t g_air = {no_air_open, no_air_read, no_air_close};

// Compares only the prefix's length, so any text after the prefix is allowed.
bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

air_hooks_t default_air_hooks() { return {no_air_open, no_air_read, no_air_close}; }
void set_air_hooks(const air_hooks_t& hooks) { g_air = hooks; }
const air_hooks_t& air_hooks() { return g_air; }

// For example, 38400 is not in the table and yields B115200, just as any other unlisted rate does.
speed_t baud_to_speed(long baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 921600: return B921600;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    default: return B115200;
    }
}

// A null init becomes empty, and a longer one is cut to kInitMax characters. The hidden signal
// byte takes its randomness from rand(), and the driver watches the settings' running flag.
cSBS1Beast::cSBS1Beast(const char* init) : clock(default_frame_clock()), random(::rand), running(&g_settings.running) {
    std::snprintf(init_, sizeof init_, "%s", init ? init : "");
}

cSBS1Beast::~cSBS1Beast() { close(); }

// Keeps at most kOptionsMax letters. When 'C' and 'c' both appear, the later one sets the format.
// start() goes through the same letters again to send them as commands.
void cSBS1Beast::set_options(const char* letters) {
    std::snprintf(options_, sizeof options_, "%s", letters ? letters : "");
    for (const char* p = options_; *p; ++p) {
        if (*p == 'C') format = FMT_BEAST;
        if (*p == 'c') format = FMT_AVR_CMD;
    }
}

void cSBS1Beast::set_hooks(receiver_bytes_hook frame, receiver_bytes_hook bytes) {
    frame_hook_ = frame;
    bytes_hook_ = bytes;
}

void cSBS1Beast::set_read_tick(bool use_select, int sec, int usec) {
    use_select_ = use_select;
    tick_sec_ = sec;
    tick_usec_ = usec;
}

int cSBS1Beast::open(const char* url) {
    if (!url) url = "";
    const size_t len = std::strlen(url);
    if (len > kUrlMax) {
        // Cutting it would open something else, or run a different command.
        std::printf("[reader][e]Receiver link of %u characters is longer than %d, not opened\n",
                    static_cast<unsigned>(len), kUrlMax);
        return -1;
    }
    // A child or platform receiver may have no descriptor to test, so it is also recognised by its
    // source kind and shut down first.
    if (fd_ >= 0 || source == SRC_CHILD || source == SRC_AIR) close();
    resyncs = 0;
    beast_.resyncs = 0;
    beast_.reset();
    avr_.reset();
    conv.child_source = false;

    if (starts_with(url, "exe://")) return open_child(url + 6);
    if (starts_with(url, "file://")) return open_file(url + 7);
    if (std::strcmp(url, "stdin") == 0) return open_stdin();
    if (starts_with(url, "avr-tcp://")) {
        if (open_tcp(url + 10) != 0) return -1;
        format = FMT_AVR;
        return 0;
    }
    if (starts_with(url, "air://")) {
        const char* d = url + 6;
        return std::strlen(d) == 2 ? open_air(d[0] - '0', d[1] - '0') : open_air(0, 0);
    }
    if (starts_with(url, "tcp://")) {
        if (open_tcp(url + 6) != 0) return -1;
        format = FMT_BEAST;
        return 0;
    }

    // Serial forms: "@" separates the device from the baud text. Only here:
    // a command or a path may well contain "@".
    const bool avr = starts_with(url, "avr://");
    // For "/dev/ttyUSB0@921600", the device is "/dev/ttyUSB0" and the baud 921600.
    std::string device = avr ? url + 6 : url;
    long baud = avr ? 115200 : 3000000;
    const size_t at = device.find('@');
    if (at != std::string::npos) {
        const std::string text = device.substr(at + 1);
        device.resize(at);
        // The AVR form parses any text, and "@abc" gives 0, which baud_to_speed turns into 115200.
        // The Beast form keeps 3000000 unless the text starts with a digit.
        if (avr)
            baud = std::strtol(text.c_str(), nullptr, 10);
        else if (!text.empty() && text[0] >= '0' && text[0] <= '9')
            baud = std::strtol(text.c_str(), nullptr, 10);
    }
    if (open_serial(device.c_str(), baud) != 0) return -1;
    format = avr ? FMT_AVR : FMT_BEAST;
    return 0;
}

// Starts from zeroed settings when the current ones cannot be read. Sets raw 8-bit input with
// RTS/CTS flow control and ignores the modem lines. VTIME counts tenths, so 20 means two seconds.
// Pending input and output are thrown away only when the new settings took hold.
int cSBS1Beast::serial_configure(speed_t speed, int vtime, int vmin) {
    struct termios t;
    if (tcgetattr(fd_, &t) != 0) std::memset(&t, 0, sizeof t);
    cfmakeraw(&t);
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
    t.c_lflag = 0;
    t.c_cc[VTIME] = static_cast<cc_t>(vtime);
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    int r = tcsetattr(fd_, TCSANOW, &t);
    if (r == 0) tcflush(fd_, TCIOFLUSH);
    return r;
}

int cSBS1Beast::open_serial(const char* device, long baud) {
    fd_ = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return -1;
    // Here VTIME is 20 and VMIN is 1. On failure the descriptor is closed again, so nothing leaks
    // and fd_ shows no open source.
    if (serial_configure(baud_to_speed(baud), 20, 1) != 0) {
        ::close(fd_);
        fd_ = -1;
        return -1;
    }
    // A serial line waits up to a second per read, whatever was set before.
    set_read_tick(true, 1, 0);
    source = SRC_SERIAL;
    connected = 1;
    return 0;
}

// "host:30005" gives 30005. "host:70000" gives 70000 % 65536 = 4464. "host:80", or a port with no
// digits, gives 0 or 80, which is raised to 1024.
int tcp_link_port(const char* host_port, std::string* host) {
    *host = host_port;
    const size_t colon = host->find(':');
    if (colon == std::string::npos) return 1024;
    const long long p = std::strtoll(host->c_str() + colon + 1, nullptr, 10) % 65536;
    host->resize(colon);
    return p < 1024 ? 1024 : static_cast<int>(p);
}

int cSBS1Beast::open_tcp(const char* host_port) {
    std::string host;
    const int port = tcp_link_port(host_port, &host);
    if (host.size() > 255) return -1;

    struct in_addr addr;
    addr.s_addr = resolve_host(host.c_str());
    // A failed lookup shows as INADDR_NONE, and no connection is tried.
    if (addr.s_addr == INADDR_NONE) return -1;
    // Passing the running flag lets a slow connect give up when the program stops.
    const int s = receiver_tcp_connect(addr, port, running);
    if (s < 0) return -1;
    fd_ = s;
    source = SRC_TCP;
    connected = 1;
    return 0;
}

int cSBS1Beast::open_child(const char* command) {
    // The command line comes from editable settings: it is cut into words
    // and the program started directly, so that no shell ever reads it and
    // ";", "|", "$()" or quotes in it are plain text for the program.
    const std::vector<std::string> words = util::split_words(command);
    if (words.empty()) return -1;
    // The child runs in the directory of its program, so that a decoder
    // finds the files it keeps beside itself.
    const std::string& program = words[0];
    const size_t slash = program.find_last_of("/\\");
    // For "/opt/dec/run -x", dir is "/opt/dec/", slash included. A bare program name gives no
    // directory, and the child then runs in the inherited one.
    std::string dir = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);

    int from = -1;
    pid_t pid = util::spawn_program(words, nullptr, &from, dir.empty() ? nullptr : dir.c_str());
    if (pid <= 0) return -1;
    // A child whose output could not be captured is killed, rather than left running with nothing
    // reading it.
    if (from < 0) {
        util::kill_process(pid);
        return -1;
    }
    child_pid = pid;
    fd_ = from;
    source = SRC_CHILD;
    format = FMT_AVR;
    conv.child_source = true;
    connected = 1;
    return 0;
}

// The source counts as a file, so start() sends no commands. from_stdin_ stops close() from
// closing descriptor 0.
int cSBS1Beast::open_stdin() {
    fd_ = STDIN_FILENO;
    from_stdin_ = true;
    source = SRC_FILE;
    format = FMT_AVR_CMD;
    connected = 1;
    return 0;
}

int cSBS1Beast::open_file(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return -1;
    source = SRC_FILE;
    // The test is a substring match anywhere in the path, so "rec.txt.bin" is also read as AVR.
    format = std::strstr(path, ".txt") ? FMT_AVR : FMT_BEAST;
    connected = 1;
    return 0;
}

int cSBS1Beast::open_air(int a, int b) {
    if (g_air.open(a, b) != 0) return -1;
    format = FMT_AIR;
    // Frames from the platform receiver skip the CRC check. Nothing in open() switches it back on
    // for a later link.
    conv.crc_check = false;
    connected = 1;
    source = SRC_AIR;
    return 0;
}

int cSBS1Beast::write(const uint8_t* bytes, int length, int* written) {
    if (fd_ < 0) return -1;
    // MSG_NOSIGNAL makes a peer that has gone return an error instead of raising SIGPIPE.
    ssize_t n = source == SRC_TCP ? ::send(fd_, bytes, static_cast<size_t>(length), MSG_NOSIGNAL)
                                  : ::write(fd_, bytes, static_cast<size_t>(length));
    // A write of zero bytes still returns 0, but the link is marked disconnected.
    if (n == 0) connected = 0;
    if (n < 0) return -1;
    if (written) *written = static_cast<int>(n);
    return 0;
}

int cSBS1Beast::start() {
    // Only Beast and AVR-command formats take option letters. The letters also change local state:
    // 'C' turns off the CRC check, and 'g'/'G' set the counter flag.
    if (format == FMT_BEAST || format == FMT_AVR_CMD) {
        // Files and standard input take no commands.
        const bool commands = source != SRC_FILE;
        if (commands) {
            // Sent before any option letter, in the same escape form: 0x1A, '1', letter.
            const uint8_t j[3] = {0x1A, 0x31, 0x6A};
            int n = -1;
            if (write(j, 3, &n) == 0 && n == 0) connected = 0;
        }
        for (const char* p = options_; *p; ++p) {
            switch (*p) {
            case 'c': format = FMT_AVR_CMD; break;
            case 'C':
                format = FMT_BEAST;
                conv.crc_check = false;
                break;
            case 'g': counter_flag_ = true; break;
            case 'G': counter_flag_ = false; break;
            default: break;
            }
            if (!commands) continue;
            const uint8_t cmd[3] = {0x1A, 0x31, static_cast<uint8_t>(*p)};
            int n = -1;
            // A failed or empty option write ends start() with -1, and the options after it are
            // never sent.
            if (write(cmd, 3, &n) != 0 || n < 1) {
                if (n == 0) connected = 0;
                std::printf("errno: %d\n", errno);
                return -1;
            }
        }
    }
    // A zero base makes the next counter-stamped frame rebase the 12 MHz counter on the host
    // clock.
    conv.counter_base = 0;
    conv.day_second_base = 0;
    // The init text goes out raw for every format, files and standard input included.
    if (init_[0]) {
        int n = -1;
        if (write(reinterpret_cast<const uint8_t*>(init_), static_cast<int>(std::strlen(init_)), &n) == 0 && n == 0)
            connected = 0;
    }
    return 0;
}

namespace {

// The child is gone: reaped now, or not ours any more.
bool child_gone(pid_t pid) {
    int status;
    // WNOHANG only looks. ECHILD means the process is no longer a child of this one, already
    // reaped or never ours.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) return true;
    return false;
}

// Waits half a second, then checks up to ten times at quarter-second gaps with a final check:
// about three seconds in all.
bool wait_child(pid_t pid) {
    usleep(500000);
    for (int i = 0; i < 10; ++i) {
        if (child_gone(pid)) return true;
        usleep(250000);
    }
    return child_gone(pid);
}

}  // namespace

void cSBS1Beast::terminate_child() {
    const pid_t pid = child_pid;
    // Cleared before signalling, so a second close() never signals a pid that may have been
    // reused.
    child_pid = -1;
    if (pid <= 0) return;
    // Signalled only until reaped: after that the pid may belong to another
    // process. An unkillable child is left rather than waited for forever.
    if (kill(pid, 0) != 0) {
        child_gone(pid);
        return;
    }
    std::printf("[main][i]Terminating child process %u with SIGTERM\n", static_cast<unsigned>(pid));
    kill(pid, SIGTERM);
    if (wait_child(pid)) return;
    std::printf("Could not terminate child process %u with SIGTERM, trying SIGKILL\n", static_cast<unsigned>(pid));
    kill(pid, SIGKILL);
    if (wait_child(pid)) return;
    std::printf("[main][e]Could not kill child process %u!\n", static_cast<unsigned>(pid));
}

void cSBS1Beast::close() {
    switch (source) {
    case SRC_CHILD:
        terminate_child();
        break;
    case SRC_AIR:
        g_air.close();
        break;
    default:
        break;
    }
    // Standard input stays open: closing it would hand its descriptor to the
    // next file or socket opened, which the next "stdin" would then read.
    // Any other source is closed, also one that got descriptor 0 because
    // the program started with standard input closed.
    if (fd_ >= 0 && !from_stdin_) ::close(fd_);
    // The framers and byte buffer are emptied too, so a reopened source never frames leftover
    // bytes from the old one.
    from_stdin_ = false;
    source = SRC_NONE;
    fd_ = -1;
    connected = 0;
    beast_.reset();
    avr_.reset();
    bytes_head_ = bytes_tail_ = 0;
}

int cSBS1Beast::fill() {
    // Unframed bytes fill the whole buffer, and the caller must frame some before more can be
    // read.
    if (bytes_tail_ - bytes_head_ == kByteBuffer) return -2;
    if (fd_ < 0) return -1;
    if (use_select_) {
        struct pollfd p = {fd_, POLLIN | POLLPRI, 0};
        // The wait follows the read tick: one second for a serial line, 100 ms for a link that
        // asked for the short tick.
        int n = ::poll(&p, 1, tick_sec_ * 1000 + tick_usec_ / 1000);
        if (n == 0) return 1;
        if (n < 0) {
            if (errno == EINTR) return 1;
            std::printf("errno: %d\n", errno);
            return -1;
        }
        // Priority data, an error or a bad descriptor with nothing readable counts as a failure.
        if ((p.revents & (POLLPRI | POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) return -1;
    }
    if (bytes_head_ == bytes_tail_) {
        bytes_head_ = bytes_tail_ = 0;
    } else if (bytes_tail_ + kReadChunk > kByteBuffer) {
        std::memmove(bytes_, bytes_ + bytes_head_, static_cast<size_t>(bytes_tail_ - bytes_head_));
        bytes_tail_ -= bytes_head_;
        bytes_head_ = 0;
    }
    uint8_t* buf = bytes_ + bytes_tail_;
    const int room = kByteBuffer - bytes_tail_;
    const size_t want = static_cast<size_t>(room < kReadChunk ? room : kReadChunk);
    ssize_t n = source == SRC_TCP ? ::recv(fd_, buf, want, 0) : ::read(fd_, buf, want);
    if (n == 0) {
        connected = 0;
        return -1;
    }
    // A non-blocking descriptor with nothing to read reports EAGAIN, which counts as a tick
    // without data, as an interrupted read does.
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 1 : -1;
    // Read once per read: every frame in these bytes shares this receive time.
    clock.program_now(&conv.read_time);
    conv.read_time_set = true;
    // The bytes hook sees the raw bytes before any framing.
    if (bytes_hook_) bytes_hook_(buf, static_cast<int>(n));
    bytes_tail_ += static_cast<int>(n);
    return static_cast<int>(n);
}

// --- what the reader thread makes and opens for reader kinds 5 to 8 --------

receiver* make_beast_driver(const char* init) { return new cSBS1Beast(init); }

int open_beast_link(receiver* driver, const reader_link_t& link) {
    // Any other kind of driver fails with -1.
    auto* b = dynamic_cast<cSBS1Beast*>(driver);
    if (!b) return -1;
    if (link.set_options) b->set_options(link.options.c_str());
    if (link.hide_timestamps >= 0) b->hide_timestamps = static_cast<uint8_t>(link.hide_timestamps);
    if (link.force_local_time) b->force_local_time = 1;
    // This runs before open(), so a serial link's open_serial() replaces the 100 ms tick with one
    // second.
    if (link.set_tick) b->set_read_tick(true, 0, 100000);
    if (link.frame_hook || link.bytes_hook) b->set_hooks(link.frame_hook, link.bytes_hook);
    return b->open(link.url.c_str());
}
