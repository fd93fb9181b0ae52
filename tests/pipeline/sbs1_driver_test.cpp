// The SBS-1 drivers against stand-ins: a loopback SBS-1 receiver for TCP and
// a pty in place of the USB serial line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "fakes/fake_sbs1_receiver.h"
#include "pipeline/master.h"
#include "pipeline/reader_drivers.h"
#include "pipeline/sbs1_driver.h"
#include "pipeline/sbs1_packet.h"
#include "pipeline/sbs1_scripted.h"
#include "pipeline/sbs1_serial.h"
#include "support/test_support.h"

namespace {

// Two raw frames of 14 and 7 bytes fed through sbs1_data_packet. The explicit lengths keep the
// string constructor from scanning for a terminating zero.
const std::string kDf17("\x8D\x48\x40\xD6\x20\x2C\xC3\x71\xC3\x2C\xE0\x57\x60\x98", 14);
const std::string kDf11("\x5D\x48\x40\xD6\x20\x2C\xC3", 7);

// Builds the bytes a receiver would send, using the same sbs1_data_packet encoder. The driver's
// parser is therefore checked against the packet code rather than hand-written bytes. ts_nsec
// defaults to 1000 where a test does not care.
std::string data_packet(const std::string& frame, uint32_t ts_nsec = 1000) {
    modes_message_t m;
    m.modes_copy_frame(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()));
    m.ts_nsec = ts_nsec;
    uint8_t out[kSbs1MaxFramed];
    const int n = sbs1_data_packet(m, out);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// Copies the first n frame bytes so they compare with kDf17 or kDf11 as strings.
std::string frame_of(const modes_message_t& m, size_t n) { return std::string(reinterpret_cast<const char*>(m.data), n); }

// Reads until something other than "nothing yet", within a deadline.
int read_one(receiver& d, modes_message_t* m) {
    // read_message returns 1 for nothing yet, 0 for a message and -1 on failure. The loop retries
    // only on 1, and hands back that 1 once five seconds, scaled by slow_factor, have passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5) * testing_support::slow_factor();
    for (;;) {
        const int r = d.read_message(m);
        if (r != 1 || std::chrono::steady_clock::now() > deadline) return r;
    }
}

// A connected TCP driver and the fake receiver's side of it.
struct TcpLink {
    TcpLink() {
        EXPECT_TRUE(rx.listening());
        // This is the same 100000 µs select tick that open_sbs1_link sets when set_tick is on,
        // which keeps each quiet read short.
        d.set_read_tick(true, 0, 100000);
        // The fake's side is accepted before start, so send_bytes in a test has a connected peer.
        EXPECT_EQ(d.connect("127.0.0.1", rx.port()), 0);
        EXPECT_TRUE(rx.accept_client());
        EXPECT_EQ(d.start(), 0);
    }
    FakeSbs1Receiver rx;
    cSBS1Tcp d;
};

// A pty standing in for the receiver's USB serial line.
struct Pty {
    Pty() {
        // posix_openpt, grantpt and unlockpt make the slave side openable, and ptsname gives the
        // path the driver opens as its serial line. O_NOCTTY keeps the pty from becoming the
        // test's controlling terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        path = ptsname(master);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    void send(const std::string& s) { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Closing the master side is what makes the driver's reads fail in
    // LineGoneFailsTheReadAndTakesTheLinkDown. Setting master to -1 keeps the destructor from
    // closing the descriptor a second time.
    void hang_up() {
        close(master);
        master = -1;
    }
    int master;
    std::string path;
};

}  // namespace

TEST(Sbs1Tcp, ReadsDataPacketsFromTheReceiver) {
    TcpLink l;
    EXPECT_TRUE(l.d.is_connected());
    // Two packets arrive in one send, so the driver must split them. The first one's ts_nsec must
    // come through unchanged.
    ASSERT_TRUE(l.rx.send_bytes(data_packet(kDf17, 123456750) + data_packet(kDf11)));
    modes_message_t m;
    ASSERT_EQ(read_one(l.d, &m), 0);
    EXPECT_EQ(frame_of(m, 14), kDf17);
    EXPECT_EQ(m.ts_type, TS_TYPE_SBS1);
    EXPECT_EQ(m.ts_nsec, 123456750u);
    // rx_sec must be set on receipt, apart from the packet's own ts_nsec.
    EXPECT_NE(m.rx_sec, 0);
    ASSERT_EQ(read_one(l.d, &m), 0);
    EXPECT_EQ(frame_of(m, 7), kDf11);
}

TEST(Sbs1Tcp, QuietReceiverGivesNothingYetThenPacketsStillArrive) {
    TcpLink l;
    modes_message_t m;
    const auto t0 = std::chrono::steady_clock::now();
    // With nothing sent, read_message gives up after its read ticks and returns 1 instead of
    // blocking.
    EXPECT_EQ(l.d.read_message(&m), 1);
    // Six read ticks of 100 ms, nowhere near a blocking read.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10) * testing_support::slow_factor());
    // A quiet link is not a lost one: is_connected stays true, and a later packet still arrives.
    EXPECT_TRUE(l.d.is_connected());
    ASSERT_TRUE(l.rx.send_bytes(data_packet(kDf17)));
    ASSERT_EQ(read_one(l.d, &m), 0);
    EXPECT_EQ(frame_of(m, 14), kDf17);
}

TEST(Sbs1Tcp, ReceiverHangingUpFailsTheReadAndTakesTheLinkDown) {
    TcpLink l;
    ASSERT_TRUE(l.rx.send_bytes(data_packet(kDf17)));
    // The packet is already in the socket before the hang-up. So the first read still gets it, and
    // only the next read sees the close.
    l.rx.hang_up();
    modes_message_t m;
    ASSERT_EQ(read_one(l.d, &m), 0);
    EXPECT_EQ(read_one(l.d, &m), -1);
    EXPECT_FALSE(l.d.is_connected());
    // close resets everything for a reconnect: fd -1, state back to FIRST_HUNT and no buffered
    // bytes.
    l.d.close();
    EXPECT_EQ(l.d.fd(), -1);
    EXPECT_EQ(l.d.state, cSBS1::FIRST_HUNT);
    EXPECT_EQ(l.d.buffered(), 0);
}

TEST(Sbs1Tcp, ConnectFailures) {
    cSBS1Tcp d;
    // A port that nothing listens on.
    const testing_support::ReservedPort reserved;
    const uint16_t port = reserved.port();
    ASSERT_NE(port, 0);
    struct Row {
        const char* legend;
        const char* address;
        int port;
    } rows[] = {
        {"refused", "127.0.0.1", port},
        {"not a dotted address", "localhost", port},
        {"empty address", "", port},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        // connect takes only a dotted address, so a host name or an empty string fails just like a
        // refusal. Each failure must leave fd at -1 and make read_message return -1, not a quiet
        // 1.
        EXPECT_EQ(d.connect(r.address, r.port), -1);
        EXPECT_EQ(d.fd(), -1);
        modes_message_t m;
        EXPECT_EQ(d.read_message(&m), -1);
    }
}

TEST(Sbs1Tcp, ReconnectsAfterClose) {
    FakeSbs1Receiver rx;
    cSBS1Tcp d;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(d.connect("127.0.0.1", rx.port()), 0);
        ASSERT_TRUE(rx.accept_client());
        ASSERT_EQ(d.start(), 0);
        // A half packet left over from the first connection must not
        // spoil the second.
        ASSERT_TRUE(rx.send_bytes(data_packet(kDf17) + (round == 0 ? data_packet(kDf11).substr(0, 6) : "")));
        modes_message_t m;
        ASSERT_EQ(read_one(d, &m), 0);
        EXPECT_EQ(frame_of(m, 14), kDf17);
        rx.hang_up();
        // Closing after round 0 must discard its buffered half packet, so round 1's first frame
        // parses cleanly.
        d.close();
    }
}

TEST(Sbs1Tcp, WriteSendsToTheReceiver) {
    TcpLink l;
    int written = 0;
    const uint8_t cmd[] = {0x10, 0x02, 0x17, 0x10, 0x03};
    // write reports the bytes sent through written, and returns -1 once the link is closed.
    ASSERT_EQ(l.d.write(cmd, sizeof cmd, &written), 0);
    EXPECT_EQ(written, 5);
    EXPECT_EQ(l.rx.receive(5), std::string(reinterpret_cast<const char*>(cmd), 5));
    l.d.close();
    EXPECT_EQ(l.d.write(cmd, sizeof cmd, &written), -1);
}

TEST(Sbs1Tcp, OfferedCalls) {
    cSBS1Tcp d;
    // With no socket, purge returns 0 while poll and poll_count return -1.
    EXPECT_EQ(d.purge(), 0);
    EXPECT_EQ(d.poll(), -1);  // no socket
    EXPECT_EQ(d.poll_count(), -1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    d.set_read_tick(false, 5, 0);
    // After attach, the checks expect select with a 300000 µs tick, whatever set_read_tick asked
    // for. attach alone does not make is_connected true.
    d.attach(sv[0]);
    EXPECT_EQ(d.fd(), sv[0]);
    EXPECT_TRUE(d.use_select);
    EXPECT_EQ(d.tick_sec, 0);
    EXPECT_EQ(d.tick_usec, 300000);
    EXPECT_FALSE(d.is_connected());
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    EXPECT_EQ(d.poll_count(), 3);
    // Forgetting and resetting leave the socket to its owner.
    EXPECT_EQ(d.forget(), 0);
    EXPECT_EQ(d.fd(), -1);
    d.attach(sv[0]);
    // reset_parser drops the descriptor without closing it, shown by the write to sv[1] still
    // succeeding.
    d.reset_parser();
    EXPECT_EQ(d.fd(), -1);
    EXPECT_EQ(write(sv[1], "x", 1), 1);  // still open
    close(sv[0]);
    close(sv[1]);
}

TEST(Sbs1Tcp, FullRingIsReportedNotOverwritten) {
    cSBS1Tcp d;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    d.attach(sv[0]);
    // 2100 bytes exceed the 2048 the driver takes in. poll must stop at 2048, then return -2
    // rather than drop older bytes.
    const std::string chunk(700, 'a');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(write(sv[1], chunk.data(), chunk.size()), 700);
    int total = 0;
    // Up to ten polls are allowed, since a single poll may take less than everything waiting.
    for (int i = 0; i < 10 && total < 2048; ++i) {
        const int n = d.poll();
        ASSERT_GT(n, 0);
        total += n;
    }
    EXPECT_EQ(total, 2048);
    EXPECT_EQ(d.poll(), -2);
    d.close();
    close(sv[1]);
}

TEST(Sbs1Link, ReaderMakesAndOpensTheDriverOfEachKind) {
    // Kind 1 makes the TCP driver and kind 2 the serial one. The serial driver is a cSBS1 but not
    // a cSBS1Tcp.
    std::unique_ptr<receiver> tcp(make_sbs1_driver(1));
    std::unique_ptr<receiver> usb(make_sbs1_driver(2));
    ASSERT_NE(dynamic_cast<cSBS1Tcp*>(tcp.get()), nullptr);
    ASSERT_NE(dynamic_cast<cSBS1*>(usb.get()), nullptr);
    EXPECT_EQ(dynamic_cast<cSBS1Tcp*>(usb.get()), nullptr);

    FakeSbs1Receiver rx;
    reader_link_t link;
    link.kind = 1;
    link.address = "127.0.0.1";
    link.port = rx.port();
    // The link's sbs3 and set_tick flags must reach the driver as sbs3 = 1 and a 100000 µs tick.
    link.sbs3 = true;
    link.set_tick = true;
    ASSERT_EQ(open_sbs1_link(tcp.get(), link), 0);
    auto* t = dynamic_cast<cSBS1Tcp*>(tcp.get());
    EXPECT_EQ(t->sbs3, 1);
    EXPECT_EQ(t->tick_usec, 100000);
    ASSERT_TRUE(rx.accept_client());

    Pty pty;
    reader_link_t serial;
    serial.kind = 2;
    serial.url = pty.path;
    serial.sbs3 = true;
    ASSERT_EQ(open_sbs1_link(usb.get(), serial), 0);
    auto* u = dynamic_cast<cSBS1*>(usb.get());
    struct termios tio;
    ASSERT_EQ(tcgetattr(u->handle, &tio), 0);
    // Under KESTRAD_CROSS the terminal calls cannot report speeds this high, so the speed check is
    // skipped there.
    if (!KESTRAD_CROSS) {
        EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B3000000));
    }
}

TEST(Sbs1Serial, OpensTheLineRawAtTheReceiversSpeed) {
    Pty pty;
    struct Row {
        const char* legend;
        uint8_t sbs3;
        speed_t speed;
    } rows[] = {{"SBS-1", 0, B921600}, {"SBS-3", 1, B3000000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        cSBS1 d;
        d.sbs3 = r.sbs3;
        // sbs3 is set before open because the expected line speed follows it: 921600 for 0 and
        // 3000000 for 1.
        ASSERT_EQ(d.open(pty.path.c_str()), 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(d.handle, &t), 0);
        // The armhf emulator's terminal calls know no speeds above 230400.
        if (!KESTRAD_CROSS) {
            EXPECT_EQ(cfgetispeed(&t), r.speed);
            EXPECT_EQ(cfgetospeed(&t), r.speed);
        }
        // The line must be 8 data bits, no parity and one stop bit, with no RTS/CTS. It needs
        // CREAD to receive, CLOCAL to ignore modem lines and HUPCL to drop them on close.
        EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | HUPCL | CLOCAL | PARENB | CSTOPB | CRTSCTS),
                  static_cast<tcflag_t>(CS8 | CREAD | HUPCL | CLOCAL));
        // No canonical mode, echo, signals, CR translation or XON/XOFF, so every byte reaches the
        // parser unchanged.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
        // VMIN 0 with VTIME 2 lets a read return after 0.2 s of silence with no bytes, while the
        // descriptor itself stays blocking.
        EXPECT_EQ(t.c_cc[VTIME], 2);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(fcntl(d.handle, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(d.handle, F_GETFD) & FD_CLOEXEC, 0);
        // The serial driver's purge returns -1, unlike the TCP driver's 0.
        EXPECT_EQ(d.purge(), -1);
        // Reopening closes the line first.
        const int before = d.handle;
        ASSERT_EQ(d.open(pty.path.c_str()), 0);
        // Either the old descriptor is now closed, or the new open reused the same number.
        EXPECT_EQ(fcntl(before, F_GETFD) == -1 || before == d.handle, true);
    }
}

TEST(Sbs1Serial, OpenFailures) {
    testing_support::TempDir dir;
    dir.write("plain", "x");
    struct Row {
        const char* legend;
        std::string path;
    } rows[] = {
        {"missing device", dir.file("ttyUSB9")},
        {"not a terminal", dir.file("plain")},
        {"path over 64 characters", "/dev/" + std::string(70, 'x')},
        {"empty path", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        cSBS1 d;
        testing::internal::CaptureStdout();
        // Stdout is captured to keep open's failure messages out of the log. Each case must leave
        // handle at -1 and make read_message return -1.
        EXPECT_EQ(d.open(r.path.c_str()), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.handle, -1);
        modes_message_t m;
        EXPECT_EQ(d.read_message(&m), -1);
    }
}

TEST(Sbs1Serial, ReadsPacketsFromTheLine) {
    Pty pty;
    cSBS1 d;
    ASSERT_EQ(d.open(pty.path.c_str()), 0);
    ASSERT_EQ(d.start(), 0);
    EXPECT_TRUE(d.is_connected());
    // The first packet's ts_nsec of 50 is checked to come through on the first frame read.
    pty.send(data_packet(kDf11, 50) + data_packet(kDf17, 100));
    modes_message_t m;
    ASSERT_EQ(read_one(d, &m), 0);
    EXPECT_EQ(frame_of(m, 7), kDf11);
    EXPECT_EQ(m.ts_nsec, 50u);
    ASSERT_EQ(read_one(d, &m), 0);
    EXPECT_EQ(frame_of(m, 14), kDf17);
    // Silence: six reads of up to 0.2 s, then nothing yet.
    EXPECT_EQ(d.read_message(&m), 1);
    EXPECT_TRUE(d.is_connected());
}

TEST(Sbs1Serial, LineGoneFailsTheReadAndTakesTheLinkDown) {
    Pty pty;
    cSBS1 d;
    ASSERT_EQ(d.open(pty.path.c_str()), 0);
    ASSERT_EQ(d.start(), 0);
    pty.hang_up();
    modes_message_t m;
    // After the pty master closes, the read returns -1 rather than looping on nothing yet, and the
    // link is marked down.
    EXPECT_EQ(read_one(d, &m), -1);
    EXPECT_FALSE(d.is_connected());
    d.close();
    EXPECT_EQ(d.handle, -1);
    EXPECT_EQ(d.state, cSBS1::FIRST_HUNT);
}

TEST(Sbs1Serial, WriteReachesTheLineAndFailureTakesTheLinkDown) {
    Pty pty;
    cSBS1 d;
    ASSERT_EQ(d.open(pty.path.c_str()), 0);
    ASSERT_EQ(d.start(), 0);
    int written = 0;
    const uint8_t cmd[] = {0x10, 0x02, 0x26, 0x10, 0x03};
    ASSERT_EQ(d.write(cmd, sizeof cmd, &written), 0);
    EXPECT_EQ(written, 5);
    char buf[16];
    ssize_t n = read(pty.master, buf, sizeof buf);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(buf, 5), std::string(reinterpret_cast<const char*>(cmd), 5));

    // The line turns into something that cannot be written.
    const int h = d.handle;
    // dup3 puts a read-only /dev/null onto the driver's own descriptor number. The handle value
    // stays the same, but the next write fails with EBADF.
    const int ro = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    ASSERT_EQ(dup3(ro, h, O_CLOEXEC), h);
    close(ro);
    testing::internal::CaptureStderr();
    EXPECT_EQ(d.write(cmd, sizeof cmd, &written), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The expected text fixes both the descriptor number and the errno in the message.
    EXPECT_EQ(err, "Could not write to " + std::to_string(h) + ", errno: " + std::to_string(EBADF) + "\n");
    EXPECT_FALSE(d.is_connected());
}

TEST(Sbs1Serial, LayerConstants) {
    int n = 0;
    // The serial layer gives fixed answers: a queue length of 128, purge -1, one device, and 0
    // from the device list call.
    EXPECT_EQ(serial_queue_length(0, &n), 0);
    EXPECT_EQ(n, 128);
    EXPECT_EQ(serial_purge(0), -1);
    unsigned c = 0;
    EXPECT_EQ(serial_device_count(&c), 0);
    EXPECT_EQ(c, 1u);
    EXPECT_EQ(serial_device_list(), 0);
    std::map<int, std::string> names{{5, "old"}};
    // list_serial_devices empties the map it is given, and with nullptr it prints a listing of
    // zero devices.
    list_serial_devices(&names);
    EXPECT_TRUE(names.empty());
    testing::internal::CaptureStdout();
    list_serial_devices(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Listing of FTDI compatible devices: \nFound\t\t0 device(s)\n");
    int read = 7;
    uint8_t b;
    // serial_read on a bad handle fails and still sets the count to 0, replacing the 7.
    EXPECT_EQ(serial_read(-1, &b, 1, &read), -1);
    EXPECT_EQ(read, 0);
}
