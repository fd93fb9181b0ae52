// The Beast/AVR driver against stand-ins: a pty for serial lines, a loopback
// TCP source, files, a pipe on standard input, child processes and a fake
// platform receiver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "pipeline/beast_driver.h"
#include "pipeline/reader_drivers.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"
#include "pipeline/frame_hex.h"

using testing_support::TempDir;

namespace {

using frame_hex::hex;
using frame_hex::to_hex;

// A 14-byte message as 28 hex digits. The driver tests expect it back unchanged, and changing its
// last digit gives a frame that only gets through with the CRC check off.
const char* const kDf17 = "8D4840D6202CC371C32CE0576098";

// Copies the decoded message bytes and their count into a trafficgen frame, sets the counter and
// signal, and lets beast_encode produce the escaped wire bytes. With the default counter and
// signal no byte equals 0x1A, so a 14-byte message encodes to exactly 23 bytes: 2 + 6 + 1 + 14.
std::string beast(const std::string& msg_hex, uint64_t ticks = 0x0102030405A6ull, uint8_t signal = 0xB0) {
    trafficgen::Frame f;
    auto m = hex(msg_hex);
    for (size_t i = 0; i < m.size(); ++i) f.bytes[i] = m[i];
    f.len = static_cast<uint8_t>(m.size());
    f.ticks = ticks;
    f.signal = signal;
    return trafficgen::beast_encode(f);
}

// Frames the frame hook and the bytes hook were given.
std::vector<std::string> g_frames;
// Both globals are written through plain function hooks and so are shared by every test; the
// fixture's SetUp clears them.
std::string g_bytes;
// Each call adds one entry, so g_frames.size() counts the frames the driver re-output.
void frame_hook(const uint8_t* b, int n) { g_frames.emplace_back(reinterpret_cast<const char*>(b), static_cast<size_t>(n)); }
// Chunks are appended in order, so comparing with the whole wire string shows that no byte was
// lost or repeated.
void bytes_hook(const uint8_t* b, int n) { g_bytes.append(reinterpret_cast<const char*>(b), static_cast<size_t>(n)); }

// Reads until a message arrives, the connection fails, or time runs out.
int read_one(cSBS1Beast& d, modes_message_t* m, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The limit is multiplied by testing_support::slow_factor(), so the same value gives slower
    // runs more time.
    auto deadline = std::chrono::steady_clock::now() + limit * testing_support::slow_factor();
    for (;;) {
        int r = d.read_message(m);
        // A result of 1 (no message yet) loops; 0 (a message) and -1 (connection ended) return at
        // once. When the deadline passes, the last 1 is returned, and callers that expect 1 after
        // a short limit rely on this.
        if (r != 1 || std::chrono::steady_clock::now() > deadline) return r;
    }
}

// A loopback TCP source on a free port.
class Source {
public:
    // listen_loopback reports the chosen port through port_. A negative descriptor fails the test,
    // but construction carries on.
    Source() { EXPECT_GE(lfd_ = testing_support::listen_loopback(&port_), 0); }
    ~Source() {
        // cfd_ stays -1 until accept_client succeeds, so a Source that never accepted only closes
        // the listening socket.
        if (cfd_ >= 0) close(cfd_);
        close(lfd_);
    }
    int port() const { return port_; }
    // Blocks until a connection is queued, so callers run it after the driver's open has
    // connected.
    void accept_client() { cfd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // MSG_NOSIGNAL makes sending to a closed peer return an error instead of raising SIGPIPE in
    // the test process.
    void send_text(const std::string& s) { ASSERT_EQ(send(cfd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
    // Whatever the driver wrote, waiting until `want` bytes arrived.
    std::string received(size_t want) {
        std::string got;
        testing_support::wait_until([&] {
            char buf[256];
            // MSG_DONTWAIT keeps each check of wait_until from blocking. Data is added as it
            // arrives, so the result can be longer than want, or shorter if waiting gives up.
            ssize_t n = recv(cfd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.size() >= want;
        });
        return got;
    }
    void hang_up() {
        // Closing the accepted socket gives the driver's next read end of stream, which read_one
        // passes on as -1.
        close(cfd_);
        cfd_ = -1;
    }
    // True once the driver's side of the connection has ended.
    bool sees_end() {
        struct pollfd p = {cfd_, POLLIN, 0};
        char c;
        // The descriptor must become readable within 5 seconds (scaled), and recv must then return
        // 0, which means an orderly shutdown. If data arrives instead, the result is false.
        return poll(&p, 1, 5000 * testing_support::slow_factor()) == 1 && recv(cfd_, &c, 1, 0) == 0;
    }

private:
    int lfd_ = -1, cfd_ = -1;
    uint16_t port_ = 0;
};

class BeastDriver : public ::testing::Test {
protected:
    // The hooks write to globals rather than to fixture members, so they are reset here for every
    // test.
    void SetUp() override {
        g_frames.clear();
        g_bytes.clear();
    }
    // PlatformReceiver installs its own air hooks, and restoring the defaults keeps later tests
    // from reading through them.
    void TearDown() override { set_air_hooks(default_air_hooks()); }
};

}  // namespace

// Ports below 1024, and missing, empty or negative ports, all become 1024. A port above 65535
// wraps: 95539 − 65536 = 30003.
TEST(BeastLink, TcpPortRules) {
    struct Row {
        const char* text;
        const char* host;
        int port;
    } rows[] = {
        {"10.0.0.1:30005", "10.0.0.1", 30005},
        {"10.0.0.1:80", "10.0.0.1", 1024},
        {"10.0.0.1", "10.0.0.1", 1024},
        {"host:95539", "host", 30003},  // modulo 65536
        {"host:", "host", 1024},
        {"host:-5", "host", 1024},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string host;
        EXPECT_EQ(tcp_link_port(r.text, &host), r.port);
        EXPECT_EQ(host, r.host);
    }
}

// Rates in the table map to their speed_t. Any other value, including 0, 1000000 and even 38400,
// falls back to B115200.
TEST(BeastLink, BaudTable) {
    const std::pair<long, speed_t> rows[] = {{9600, B9600},       {19200, B19200},     {57600, B57600},
                                             {115200, B115200},   {230400, B230400},   {921600, B921600},
                                             {3000000, B3000000}, {3500000, B3500000}, {1000000, B115200},
                                             {0, B115200},        {38400, B115200}};
    for (auto r : rows) EXPECT_EQ(baud_to_speed(r.first), r.second) << r.first;
}

TEST_F(BeastDriver, SerialLinksOnAPty) {
    // posix_openpt, grantpt and unlockpt make a pty pair. The driver opens the slave path from
    // ptsname as its serial line, and the test writes on the master.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string pty = ptsname(master);
    struct Row {
        const char* legend;
        std::string url;
        speed_t speed;
        int format;
    } rows[] = {
        {"AVR at 57600", "avr://" + pty + "@57600", B57600, cSBS1Beast::FMT_AVR},
        {"AVR default", "avr://" + pty, B115200, cSBS1Beast::FMT_AVR},
        {"Beast, rate outside the table", pty + "@1000000", B115200, cSBS1Beast::FMT_BEAST},
        {"Beast default", pty, B3000000, cSBS1Beast::FMT_BEAST},
        {"Beast, baud text not a number", pty + "@fast", B3000000, cSBS1Beast::FMT_BEAST},
        {"Beast at 921600", pty + "@921600", B921600, cSBS1Beast::FMT_BEAST},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        cSBS1Beast d("");
        d.set_read_tick(true, 0, 100000);
        ASSERT_EQ(d.open(r.url.c_str()), 0);
        EXPECT_EQ(d.source, cSBS1Beast::SRC_SERIAL);
        EXPECT_EQ(d.format, r.format);
        EXPECT_TRUE(d.is_connected());
        struct termios t;
        // The terminal settings read back show what open configured: 8 data bits, hardware flow
        // control, receiver on, modem lines ignored, no parity, one stop bit, raw input, and reads
        // that wait for at least one byte with a 2-second inter-byte timer (VTIME counts tenths of
        // a second).
        ASSERT_EQ(tcgetattr(d.fd(), &t), 0);
        // The armhf emulator's terminal calls know no speeds above 230400.
        if (!KESTRAD_CROSS || (r.speed != B921600 && r.speed != B3000000)) {
            EXPECT_EQ(cfgetispeed(&t), r.speed);
            EXPECT_EQ(cfgetospeed(&t), r.speed);
        }
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_TRUE(t.c_cflag & CRTSCTS);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_FALSE(t.c_cflag & PARENB);
        EXPECT_FALSE(t.c_cflag & CSTOPB);
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VTIME], 20);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_NE(fcntl(d.fd(), F_GETFD) & FD_CLOEXEC, 0);
        d.close();
        // close gives back the descriptor as -1 and the source as SRC_NONE.
        EXPECT_EQ(d.fd(), -1);
        EXPECT_EQ(d.source, cSBS1Beast::SRC_NONE);
    }
    // Frames written by the "receiver" arrive through the line.
    cSBS1Beast d("");
    // A path without a scheme or rate opens as a Beast line, so an encoded frame written on the
    // master comes out as a message.
    ASSERT_EQ(d.open(pty.c_str()), 0);
    const std::string f = beast(kDf17);
    ASSERT_EQ(write(master, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0);
    EXPECT_EQ(to_hex(m.data, 14), kDf17);
    d.close();
    close(master);
    EXPECT_NE(cSBS1Beast("").open("/nonexistent/tty"), 0);
}

TEST_F(BeastDriver, TcpOptionCommandsFramesAndReoutput) {
    Source src;
    cSBS1Beast d("");
    // With these letters, start writes twelve bytes of commands before any frame is read, and
    // received(12) waits for exactly those bytes.
    d.set_options("CEG");
    d.set_hooks(frame_hook, bytes_hook);
    d.set_read_tick(true, 0, 100000);
    ASSERT_EQ(d.open(("tcp://127.0.0.1:" + std::to_string(src.port())).c_str()), 0);
    src.accept_client();
    EXPECT_EQ(d.source, cSBS1Beast::SRC_TCP);
    EXPECT_EQ(d.format, cSBS1Beast::FMT_BEAST);
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(src.received(12).data()), 12), "1A316A1A31431A31451A3147");

    // "C": no CRC check, so a corrupted DF17 passes; "G": timestamps are
    // Radarcape GPS time, here with no status frame seen yet.
    const std::string bad = "8D4840D6202CC371C32CE0576099";
    // The counter carries 43200 in the bits from 30 up and 1000 in the low 30 bits. With no status
    // frame seen yet, the driver reports second of day 43199.
    const uint64_t gps = static_cast<uint64_t>(43200) << 30 | 1000;
    // The first frame's signal byte is 0x1A, which beast_encode doubles on the wire. The second
    // frame is the valid message.
    const std::string wire = beast(bad, gps, 0x1A) + beast(kDf17, gps, 0x20);
    src.send_text(wire);
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0);
    EXPECT_EQ(to_hex(m.data, 14), bad);
    EXPECT_EQ(m.ts_type, TS_TYPE_GPS);
    EXPECT_EQ(m.ts_sod, 43199u) << "one second off until a status frame";
    EXPECT_EQ(m.signal, 0x1A);
    ASSERT_EQ(read_one(d, &m), 0);
    ASSERT_EQ(g_frames.size(), 2u);
    // The frame hook gets each frame in its escaped form, doubled 0x1A included, so the two frames
    // together rebuild the wire bytes exactly.
    EXPECT_EQ(g_frames[0] + g_frames[1], wire) << "re-output is the escaped frame as received";
    EXPECT_EQ(g_bytes, wire) << "the bytes hook sees every chunk read";

    // A silent source: one empty tick returns "no message" at once, and a
    // frame split across ticks still arrives whole.
    auto t0 = std::chrono::steady_clock::now();
    // With nothing sent, one tick ends the read, and read_message returns 1 within 2 seconds
    // (scaled) instead of blocking.
    EXPECT_EQ(d.read_message(&m), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2) * testing_support::slow_factor());
    const std::string next = beast(kDf17, gps, 0x21);
    // Nine bytes are less than one whole frame, so a 300 ms read_one still gets 1. The rest then
    // completes the same frame.
    src.send_text(next.substr(0, 9));
    EXPECT_EQ(read_one(d, &m, std::chrono::milliseconds(300)), 1);
    src.send_text(next.substr(9));
    ASSERT_EQ(read_one(d, &m), 0);
    EXPECT_EQ(m.signal, 0x21);

    // The peer hanging up ends the connection.
    src.hang_up();
    // After the hang-up the read returns -1 and the driver no longer counts as connected.
    EXPECT_EQ(read_one(d, &m), -1);
    EXPECT_FALSE(d.is_connected());
}

TEST_F(BeastDriver, HiddenTimestampsInTheReoutputOnly) {
    Source src;
    cSBS1Beast d("");
    d.set_options("g");
    d.set_hooks(frame_hook, nullptr);
    // With hide_timestamps set, the re-output changes the counter and signal, but the decoded
    // message keeps its own.
    d.hide_timestamps = 1;
    d.random = [] { return 0x11A; };  // low byte 0x1A: must not look like an escape
    ASSERT_EQ(d.open(("tcp://127.0.0.1:" + std::to_string(src.port())).c_str()), 0);
    src.accept_client();
    ASSERT_EQ(d.start(), 0);
    // Drains the six command bytes that start writes for option g, so only frames follow.
    src.received(6);
    src.send_text(beast(kDf17, 0x0102031A0506ull, 0x55));
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0);
    EXPECT_EQ(m.signal, 0x55) << "the message keeps its signal";
    EXPECT_EQ(m.ts_type, TS_TYPE_BEAST_12MHZ);
    ASSERT_EQ(g_frames.size(), 1u);
    const auto& f = g_frames[0];
    // The re-output keeps the first four counter bytes, with the 0x1A doubled, writes zeros for
    // the last two, and puts a signal byte other than 0x55.
    EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(f.data()), 12), "1A330102031A1A0000E58D48");
}

// What one read brought is framed on without another read: the reader hands
// those messages over together. A frame cut short waits for a real read.
TEST_F(BeastDriver, PendingMessagesComeOnlyFromBytesAlreadyRead) {
    const char* const kOther = "8D40621D58C386435CC412692AD6";
    struct Row {
        const char* scheme;
        std::string first, second, third;
    };
    // Both rows carry the same three messages: Beast binary over tcp, and AVR text lines over
    // avr-tcp, one of which ends in CR LF.
    const Row rows[] = {
        {"tcp", beast(kDf17, 1, 0x11), beast(kOther, 2, 0x12), beast(kDf17, 3, 0x13)},
        {"avr-tcp", std::string("*") + kDf17 + ";\n", std::string("*") + kOther + ";\r\n", std::string("*") + kDf17 + ";\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scheme);
        Source src;
        cSBS1Beast d("");
        d.set_read_tick(true, 0, 100000);
        ASSERT_EQ(d.open((std::string(row.scheme) + "://127.0.0.1:" + std::to_string(src.port())).c_str()), 0);
        src.accept_client();
        ASSERT_EQ(d.start(), 0);
        modes_message_t m;
        // Before any socket read, read_pending has nothing buffered to frame.
        EXPECT_EQ(d.read_pending(&m), 1) << "nothing read yet";

        // Half the third frame goes out with the first two, so one read brings two whole frames
        // and a partial one.
        const size_t cut = row.third.size() / 2;
        src.send_text(row.first + row.second + row.third.substr(0, cut));
        ASSERT_EQ(read_one(d, &m), 0);
        EXPECT_EQ(to_hex(m.data, 14), kDf17);
        src.send_text(row.third.substr(cut));
        // The second message comes from bytes already buffered. read_pending does not touch the
        // socket, even though the rest of the third frame has been sent by now.
        ASSERT_EQ(d.read_pending(&m), 0);
        EXPECT_EQ(to_hex(m.data, 14), kOther);
        EXPECT_EQ(d.read_pending(&m), 1) << "the rest of the third frame is not read yet";
        // Only a real read brings in the remaining bytes and completes the third frame.
        ASSERT_EQ(read_one(d, &m), 0);
        EXPECT_EQ(to_hex(m.data, 14), kDf17);
        EXPECT_EQ(d.read_pending(&m), 1);
    }
}

TEST_F(BeastDriver, AvrOverTcpIsResentAsAvrLines) {
    Source src;
    cSBS1Beast d("");
    d.set_hooks(frame_hook, nullptr);
    ASSERT_EQ(d.open(("avr-tcp://127.0.0.1:" + std::to_string(src.port())).c_str()), 0);
    src.accept_client();
    // An avr-tcp link reads AVR text even over a TCP socket.
    EXPECT_EQ(d.format, cSBS1Beast::FMT_AVR);
    ASSERT_EQ(d.start(), 0);
    // The first line has a 12-digit counter and ends in CR LF; the second has none and ends in LF.
    src.send_text(std::string("@0102030405A6") + kDf17 + ";\r\n*" + kDf17 + ";\n");
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0);
    // An @ line's counter gives a 12 MHz timestamp, and a * line falls back to local time.
    EXPECT_EQ(m.ts_type, TS_TYPE_BEAST_12MHZ);
    ASSERT_EQ(read_one(d, &m), 0);
    EXPECT_EQ(m.ts_type, TS_TYPE_LOCAL);
    ASSERT_EQ(g_frames.size(), 2u);
    // Re-output rebuilds each line with a plain LF ending, whatever ending arrived.
    EXPECT_EQ(g_frames[0], std::string("@0102030405A6") + kDf17 + ";\n");
    EXPECT_EQ(g_frames[1], std::string("*") + kDf17 + ";\n");
}

TEST_F(BeastDriver, ForcedLocalTime) {
    TempDir dir;
    dir.write("f.bin", beast(kDf17));
    dir.write("f.txt", std::string("@0102030405A6") + kDf17 + ";\n");
    // Both a Beast file and an AVR @ file carry counters, yet force_local_time makes both messages
    // local time, with option g set as well.
    for (const char* name : {"f.bin", "f.txt"}) {
        SCOPED_TRACE(name);
        cSBS1Beast d("");
        d.set_options("g");
        d.force_local_time = 1;
        ASSERT_EQ(d.open(("file://" + dir.file(name)).c_str()), 0);
        ASSERT_EQ(d.start(), 0);
        modes_message_t m;
        ASSERT_EQ(read_one(d, &m), 0);
        EXPECT_EQ(m.ts_type, TS_TYPE_LOCAL);
    }
}

// The program clock is read once per read, not once per frame: each message
// carries the reading of the read that brought its last byte.
int g_clock_readings = 0;
// Each call adds one, so rx_sec equals 1000 plus the number of readings taken so far.
void counting_program_clock(struct timeval* tv) {
    *tv = {1000 + ++g_clock_readings, 0};
}

TEST_F(BeastDriver, MessagesCarryTheClockOfTheReadThatBroughtThem) {
    const std::string frame = beast(kDf17);
    ASSERT_EQ(frame.size(), 23u) << "no escaped bytes, so frames sit at fixed offsets";
    // Enough for three reads of the whole buffer, the last one short.
    const int frames = 2 * cSBS1Beast::kReadChunk / static_cast<int>(frame.size()) + 20;
    std::string file;
    for (int i = 0; i < frames; ++i) file += frame;
    TempDir dir;
    dir.write("f.bin", file);
    cSBS1Beast d("");
    d.clock.program_now = counting_program_clock;
    g_clock_readings = 0;
    ASSERT_EQ(d.open(("file://" + dir.file("f.bin")).c_str()), 0);
    ASSERT_EQ(d.start(), 0);
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        modes_message_t m;
        ASSERT_EQ(read_one(d, &m), 0);
        // Frame i's last byte sits at offset 23·(i+1)−1, and dividing by kReadChunk gives the read
        // that brought it. For example, frame 0 ends at offset 22, inside read 0, so it carries
        // 1001.
        const int read = (static_cast<int>(frame.size()) * (i + 1) - 1) / cSBS1Beast::kReadChunk;
        EXPECT_EQ(m.rx_sec, 1000 + read + 1);
    }
    // Three readings in all: one for each read that brought bytes, however many frames each read
    // held.
    EXPECT_EQ(g_clock_readings, 3);
}

TEST_F(BeastDriver, FilesReplayFromTheStartOnEachOpen) {
    TempDir dir;
    // Besides the test message, the binary file holds a 7-byte message that the driver drops.
    dir.write("rec.bin", beast(kDf17) + beast("5D484FDEA248F5"));
    dir.write("rec.txt", std::string("*") + kDf17 + ";\n");
    struct Row {
        const char* name;
        int format;
        int messages;  // the DF11 with an interrogator code is dropped
    } rows[] = {{"rec.bin", cSBS1Beast::FMT_BEAST, 1}, {"rec.txt", cSBS1Beast::FMT_AVR, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        cSBS1Beast d("");
        const std::string url = "file://" + dir.file(r.name);
        for (int pass = 0; pass < 2; ++pass) {
            // Reopening the same object must start from the first byte again, so both passes count
            // the same messages.
            ASSERT_EQ(d.open(url.c_str()), 0);
            EXPECT_EQ(d.format, r.format);
            EXPECT_EQ(d.source, cSBS1Beast::SRC_FILE);
            ASSERT_EQ(d.start(), 0);
            modes_message_t m;
            int got = 0, rc;
            while ((rc = d.read_message(&m)) >= 0) got += rc == 0;
            EXPECT_EQ(got, r.messages) << "pass " << pass;
            EXPECT_FALSE(d.is_connected());
            d.close();
        }
    }
    // A file link to a missing file fails to open.
    EXPECT_NE(cSBS1Beast("").open(("file://" + dir.file("missing")).c_str()), 0);
}

TEST_F(BeastDriver, StandardInputStaysOpenAcrossClose) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // A saved copy of descriptor 0 lets the test put the real standard input back after the pipe
    // has taken its place.
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
    close(p[0]);
    {
        cSBS1Beast d("");
        ASSERT_EQ(d.open("stdin"), 0);
        // stdin is read as AVR text with commands, straight from descriptor 0.
        EXPECT_EQ(d.format, cSBS1Beast::FMT_AVR_CMD);
        EXPECT_EQ(d.fd(), STDIN_FILENO);
        ASSERT_EQ(d.start(), 0) << "no commands are written into standard input";
        const std::string line = std::string("*") + kDf17 + ";\n";
        ASSERT_EQ(write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        modes_message_t m;
        ASSERT_EQ(read_one(d, &m), 0);
        EXPECT_EQ(to_hex(m.data, 14), kDf17);
        d.close();
        // The driver does not close descriptor 0 when the source is stdin, unlike an ordinary
        // source that ended up on descriptor 0.
        EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1) << "descriptor 0 must survive the driver";
    }
    close(p[1]);
    // Puts standard input back for the tests that follow.
    dup2(saved, STDIN_FILENO);
    close(saved);
}

// A program started with standard input closed hands descriptor 0 to the
// first file or socket it opens: that source is released on close like any
// other, or the receiver never sees the connection end.
TEST_F(BeastDriver, SourceOnDescriptorZeroIsClosed) {
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    TempDir dir;
    dir.write("frames.bin", beast(kDf17));
    struct Case {
        const char* legend;
        bool tcp;
    };
    for (const Case& c : {Case{"TCP connection", true}, Case{"file", false}}) {
        SCOPED_TRACE(c.legend);
        Source src;
        // With descriptor 0 closed, the next socket or file opened gets descriptor 0, the lowest
        // free number, which the check after open confirms.
        ASSERT_EQ(close(STDIN_FILENO), 0);
        cSBS1Beast d("");
        d.set_read_tick(true, 0, 100000);
        const std::string url =
            c.tcp ? "tcp://127.0.0.1:" + std::to_string(src.port()) : "file://" + dir.file("frames.bin");
        ASSERT_EQ(d.open(url.c_str()), 0);
        EXPECT_EQ(d.fd(), STDIN_FILENO);
        d.close();
        // Unlike the stdin source, this descriptor 0 is released by close.
        EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1) << "descriptor 0 still open";
        if (c.tcp) {
            // The connection waited in the listen queue, so accepting after the driver closed
            // still yields it, and the test sees it end.
            src.accept_client();
            EXPECT_TRUE(src.sees_end()) << "the receiver sees the connection end";
        }
        // Restores descriptor 0 before the next case closes it again.
        ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
    }
    close(saved);
}

TEST_F(BeastDriver, ChildProcessInItsOwnDirectory) {
    TempDir dir;
    // Prints a line only when started in its own directory.
    dir.write("emit.sh", "#!/bin/bash\n[ \"$(pwd -P)\" = \"$(cd \"$(dirname \"$0\")\" && pwd -P)\" ] || exit 3\n"
                         "printf '@0102030405A6" + std::string(kDf17) + ";\\n*5D484FDE000000;\\n'\n"
                         "exec sleep 30\n");
    // The script exits with status 3 unless its working directory is its own directory, so a
    // message arriving shows where the driver started it. exec sleep 30 then keeps it alive, so
    // close has to end it.
    chmod(dir.file("emit.sh").c_str(), 0755);
    cSBS1Beast d("");
    d.set_hooks(frame_hook, nullptr);
    d.set_read_tick(true, 0, 100000);
    // Text after the program path is passed to the program as arguments.
    ASSERT_EQ(d.open(("exe://" + dir.file("emit.sh") + " --raw").c_str()), 0);
    EXPECT_EQ(d.source, cSBS1Beast::SRC_CHILD);
    EXPECT_EQ(d.format, cSBS1Beast::FMT_AVR);
    EXPECT_GT(d.child_pid, 0);
    ASSERT_EQ(d.start(), 0);
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0);
    // @ lines from a child process give the child's own 12 MHz timestamp type.
    EXPECT_EQ(m.ts_type, TS_TYPE_CHILD_12MHZ);
    EXPECT_EQ(to_hex(m.data, 14), kDf17);
    ASSERT_FALSE(g_frames.empty());
    EXPECT_EQ(g_frames[0], std::string("@0102030405A6") + kDf17 + ";\n");
    const pid_t pid = d.child_pid;
    // Stdout is captured to check the log lines close prints: SIGTERM was enough, and SIGKILL
    // never appears.
    testing::internal::CaptureStdout();
    d.close();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[main][i]Terminating child process " + std::to_string(pid) + " with SIGTERM\n"),
              std::string::npos);
    EXPECT_EQ(out.find("SIGKILL"), std::string::npos);
    // Signal 0 only checks for existence, and it still succeeds for an unreaped zombie, so failure
    // here means the child was also waited for.
    EXPECT_NE(kill(pid, 0), 0) << "the child is gone and reaped";
}

TEST_F(BeastDriver, ChildIgnoringTermIsKilled) {
    TempDir dir;
    // The script ignores SIGTERM and keeps looping, so only SIGKILL ends it.
    dir.write("stubborn.sh", "#!/bin/bash\ntrap '' TERM\necho '*" + std::string(kDf17) + ";'\nwhile :; do sleep 0.1; done\n");
    chmod(dir.file("stubborn.sh").c_str(), 0755);
    cSBS1Beast d("");
    d.set_read_tick(true, 0, 100000);
    ASSERT_EQ(d.open(("exe://" + dir.file("stubborn.sh")).c_str()), 0);
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0) << "the trap is in place once the line arrives";
    const pid_t pid = d.child_pid;
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    d.close();
    auto took = std::chrono::steady_clock::now() - t0;
    std::string out = testing::internal::GetCapturedStdout();
    const std::string p = std::to_string(pid);
    EXPECT_NE(out.find("Could not terminate child process " + p + " with SIGTERM, trying SIGKILL\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Could not kill"), std::string::npos);
    // close waits at least 2.5 seconds after SIGTERM before it falls back to SIGKILL.
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_NE(kill(pid, 0), 0);
}

// The link names a program and its arguments; no shell reads it, so text
// that a shell would run stays plain arguments of the program.
TEST_F(BeastDriver, ChildCommandLineReachesTheProgramAsWords) {
    TempDir dir;
    dir.write("args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > args.txt\n"
                         "echo '*" + std::string(kDf17) + ";'\nexec sleep 30\n");
    chmod(dir.file("args.sh").c_str(), 0755);
    cSBS1Beast d("");
    d.set_read_tick(true, 0, 100000);
    // The link is split on runs of spaces. Semicolons, #, $(…) and pipes stay literal words, and
    // no shell runs them.
    ASSERT_EQ(d.open(("exe://" + dir.file("args.sh") + "  x;  touch owned # $(touch owned2) |tee f --raw").c_str()),
              0);
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0);
    testing::internal::CaptureStdout();
    d.close();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dir.read("args.txt"), "[x;][touch][owned][#][$(touch][owned2)][|tee][f][--raw]");
    for (const char* name : {"owned", "owned2", "f"}) {
        SCOPED_TRACE(name);
        // None of the files that shell parsing would have made exist afterwards.
        EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0);
    }
    // A link with only spaces after the scheme starts nothing and leaves child_pid at -1.
    EXPECT_EQ(d.open("exe://   "), -1) << "no program";
    EXPECT_EQ(d.child_pid, -1);
}

TEST_F(BeastDriver, PlatformReceiver) {
    static std::vector<std::string> frames;
    static int opened_a = -1, opened_b = -1, closes = 0;
    // The queue holds a frame with a changed checksum byte, 100 escape bytes, an empty read and a
    // valid frame. Each read hook call removes one entry, and the hook returns -1 once the queue
    // is empty.
    frames = {beast("8D4840D6202CC371C32CE0576099"), std::string(100, '\x1a'), "", beast(kDf17)};
    air_hooks_t h;
    h.open = [](int a, int b) {
        opened_a = a;
        opened_b = b;
        return 0;
    };
    h.read = [](uint8_t* buf, int size) {
        if (frames.empty()) return -1;
        std::string f = frames.front();
        frames.erase(frames.begin());
        // Copies at most size bytes, so an entry larger than the driver's buffer arrives cut to
        // that size.
        int n = static_cast<int>(f.size()) < size ? static_cast<int>(f.size()) : size;
        std::memcpy(buf, f.data(), static_cast<size_t>(n));
        return n;
    };
    h.close = [] { ++closes; };
    set_air_hooks(h);
    cSBS1Beast d("");
    ASSERT_EQ(d.open("air://07"), 0);
    EXPECT_EQ(opened_a, 0);
    EXPECT_EQ(opened_b, 7);
    EXPECT_EQ(d.source, cSBS1Beast::SRC_AIR);
    EXPECT_EQ(d.format, cSBS1Beast::FMT_AIR);
    // An air link turns the CRC check off, which is why the changed frame is accepted.
    EXPECT_FALSE(d.conv.crc_check);
    modes_message_t m;
    ASSERT_EQ(d.read_message(&m), 0) << "the CRC check is off";
    EXPECT_EQ(m.ts_type, TS_TYPE_GPS);
    // The five reads match the queue entries in order: a message, a dropped oversized frame, an
    // empty read with no frame, the valid message, and end of data.
    EXPECT_EQ(d.read_message(&m), 1) << "a frame larger than the buffer is dropped";
    EXPECT_EQ(d.read_message(&m), 1) << "no frame ready";
    EXPECT_EQ(d.read_message(&m), 0);
    EXPECT_EQ(d.read_message(&m), -1);
    d.close();
    // close calls the hook's close exactly once.
    EXPECT_EQ(closes, 1);
    ASSERT_EQ(d.open("air://123"), 0);
    EXPECT_EQ(opened_a, 0);
    EXPECT_EQ(opened_b, 0);
    d.close();
    set_air_hooks(default_air_hooks());
    // With the default hooks restored, opening any air link fails on this machine.
    EXPECT_NE(d.open("air://00"), 0) << "no platform receiver on this machine";
}

TEST_F(BeastDriver, OverlongLinkRefused) {
    cSBS1Beast d("");
    // 7 + 5 + 300 characters, well over the 255-character limit.
    std::string url = "exe://echo " + std::string(300, 'x');
    testing::internal::CaptureStdout();
    EXPECT_EQ(d.open(url.c_str()), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The refusal prints a message that mentions the 255 limit. No child is started, and the
    // driver stays unconnected.
    EXPECT_NE(out.find("longer than 255"), std::string::npos);
    EXPECT_EQ(d.child_pid, -1);
    EXPECT_FALSE(d.is_connected());
}

TEST_F(BeastDriver, InitStringSentAtStart) {
    Source src;
    cSBS1Beast d("#43-02-\r");
    ASSERT_EQ(d.open(("avr-tcp://127.0.0.1:" + std::to_string(src.port())).c_str()), 0);
    src.accept_client();
    ASSERT_EQ(d.start(), 0);
    // An AVR link with no option letters sends only the init string given to the constructor, all
    // eight bytes of it.
    EXPECT_EQ(src.received(8), "#43-02-\r") << "AVR without commands: only the init string";
}

TEST_F(BeastDriver, ReaderLinkSettingsReachTheDriver) {
    TempDir dir;
    dir.write("one.bin", beast(kDf17));
    reader_link_t link;
    link.kind = 6;
    link.url = "file://" + dir.file("one.bin");
    // set_options and set_tick ask for the link's letters and tick to be applied; the hooks and
    // both timestamp settings are copied onto the driver.
    link.set_options = true;
    link.options = "cg";
    link.hide_timestamps = 1;
    link.force_local_time = true;
    link.set_tick = true;
    link.frame_hook = frame_hook;
    link.bytes_hook = bytes_hook;
    cSBS1Beast d("");
    ASSERT_EQ(open_beast_link(&d, link), 0);
    EXPECT_EQ(d.hide_timestamps, 1);
    EXPECT_EQ(d.force_local_time, 1);
    // Until start runs, the format comes from the file's Beast contents; start then applies letter
    // c and switches to AVR with commands.
    EXPECT_EQ(d.format, cSBS1Beast::FMT_BEAST) << "the link's form wins over the letters until start";
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(d.format, cSBS1Beast::FMT_AVR_CMD) << "letter c at start";
    d.close();

    // The reader's defaults leave the driver's own settings alone.
    reader_link_t plain;
    plain.kind = 5;
    plain.url = link.url;
    cSBS1Beast e("");
    ASSERT_EQ(open_beast_link(&e, plain), 0);
    // A link left at its defaults keeps the driver's own zeros and installs no hooks, so the
    // globals stay empty after a message.
    EXPECT_EQ(e.hide_timestamps, 0);
    EXPECT_EQ(e.force_local_time, 0);
    ASSERT_EQ(e.start(), 0);
    modes_message_t m;
    ASSERT_EQ(read_one(e, &m), 0);
    EXPECT_TRUE(g_frames.empty());
    EXPECT_TRUE(g_bytes.empty());
}
