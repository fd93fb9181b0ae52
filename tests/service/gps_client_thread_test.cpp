// The GPS client against a stand-in receiver on the loopback interface.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fakes/fake_gps_receiver.h"
#include "gps_bytes.h"
#include "service/gps_client.h"
#include "support/test_support.h"

namespace {

using gps_bytes::bytes;
using testing_support::wait_until;

// Counts time callbacks; SetUp resets it for each test.
int g_callbacks = 0;
void count_time(struct tm*, cGps*) { ++g_callbacks; }

// The client is pointed at the fake receiver's loopback port with count_time as its time callback.
// TearDown closes whatever socket is left open.
class GpsClient : public ::testing::Test {
protected:
    void SetUp() override {
        g_callbacks = 0;
        gps.port = fake.port();
        gps.time_callback = count_time;
    }
    void TearDown() override { gps.close(); }
    // Waits until the fake has accepted a new connection and holds it open, so bytes sent
    // afterwards reach this client.
    void connect() {
        const int before = fake.connections();
        ASSERT_EQ(gps.connect("127.0.0.1", 2), 0);
        ASSERT_NE(gps.socket, -1);
        ASSERT_TRUE(wait_until([&] { return fake.connections() > before && fake.client_open(); }));
    }

    FakeGpsReceiver fake;
    cGps gps;
};

TEST_F(GpsClient, ReadsTsipAndSendsItsRequests) {
    connect();
    // The primary timing packet gives 07:08:09 and one callback. The supplemental packet makes the
    // position valid.
    ASSERT_TRUE(fake.send(gps_bytes::join({gps_bytes::tsip(gps_bytes::primary_timing(0x03, 0, 2021, 5, 6, 7, 8, 9)),
                                           gps_bytes::tsip(gps_bytes::supplemental_timing(0, 0, 0.5, 0.5, 10))})));
    EXPECT_EQ(gps.poll(1), 0);
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_TRUE(gps.position_valid);
    EXPECT_STREQ(gps.time_text(), "07:08:09");
    // The two DLE-framed requests the client is expected to send after reading TSIP: 8E 4A and 27.
    const bytes requests{0x10, 0x8E, 0x4A, 0x10, 0x03, 0x10, 0x27, 0x10, 0x03};
    EXPECT_TRUE(wait_until([&] { return fake.received() == requests; }));
    EXPECT_EQ(gps.close(), 0);
    EXPECT_EQ(gps.socket, -1);
    // A second close on a closed socket returns -1.
    EXPECT_EQ(gps.close(), -1);
}

TEST_F(GpsClient, EndOfStreamClosesAndResetsTheFramer) {
    connect();
    const bytes timing = gps_bytes::tsip(gps_bytes::primary_timing(0x03, 0, 2021, 5, 6, 7, 8, 9));
    // Only the first 10 bytes arrive before the fake drops the connection, so poll sees the end of
    // the stream and closes.
    ASSERT_TRUE(fake.send(bytes(timing.begin(), timing.begin() + 10)));
    fake.drop_client();
    gps.poll(5);
    EXPECT_EQ(gps.socket, -1);
    EXPECT_TRUE(wait_until([&] { return !fake.client_open(); }));

    // The rest of the cut packet on a new connection is no packet.
    connect();
    // The framer was reset on close, so these trailing bytes, without a leading DLE start,
    // complete no packet.
    ASSERT_TRUE(fake.send(bytes(timing.begin() + 10, timing.end())));
    gps.poll(1);
    EXPECT_EQ(g_callbacks, 0);
    ASSERT_TRUE(fake.send(timing));
    gps.poll(1);
    EXPECT_EQ(g_callbacks, 1);
}

TEST_F(GpsClient, MoreThanTenIdleSecondsClose) {
    connect();
    // Ten idle one-second polls keep the connection; the eleventh closes it.
    for (int i = 1; i <= 10; ++i) {
        gps.poll(1);
        ASSERT_NE(gps.socket, -1) << "after " << i << " idle polls";
    }
    gps.poll(1);
    EXPECT_EQ(gps.socket, -1);
}

TEST_F(GpsClient, NmeaAndUbxOverTheSocket) {
    // Protocol 1 reads NMEA and UBX instead of TSIP.
    gps.protocol = 1;
    connect();
    // A 68-byte payload with byte 20 = 2 sets antenna_present; 3 below sets antenna_shorted. The
    // frame is split at byte 30 across two sends.
    bytes hw(68, 0);
    hw[20] = 2;
    const bytes frame = gps_bytes::ubx(0x0A, 0x09, hw);
    const bytes zda = gps_bytes::of("$GPZDA,123456.00,13,04,2017,00,00*63\r\n");
    ASSERT_TRUE(fake.send(bytes(frame.begin(), frame.begin() + 30)));
    ASSERT_TRUE(fake.send(gps_bytes::join({bytes(frame.begin() + 30, frame.end()), zda})));
    gps.poll(1);
    EXPECT_TRUE(gps.antenna_present);
    EXPECT_EQ(g_callbacks, 1);

    // A frame still incomplete when poll returns is completed by the next.
    hw[20] = 3;
    const bytes shorted = gps_bytes::ubx(0x0A, 0x09, hw);
    ASSERT_TRUE(fake.send(bytes(shorted.begin(), shorted.begin() + 30)));
    gps.poll(1);
    ASSERT_TRUE(fake.send(gps_bytes::join({bytes(shorted.begin() + 30, shorted.end()), zda})));
    gps.poll(1);
    EXPECT_TRUE(gps.antenna_shorted);
    EXPECT_EQ(g_callbacks, 2);
    EXPECT_TRUE(fake.received().empty()) << "no TSIP requests in NMEA mode";

    // Across a close it is lost: the rest of a sentence is no sentence.
    ASSERT_TRUE(fake.send(bytes(zda.begin(), zda.begin() + 20)));
    gps.poll(1);
    gps.close();
    connect();
    ASSERT_TRUE(fake.send(bytes(zda.begin() + 20, zda.end())));
    gps.poll(1);
    EXPECT_EQ(g_callbacks, 2);
}

TEST_F(GpsClient, ConnectFailuresLeaveTheSocketClosed) {
    uint16_t refused_port = 0;
    // Bound but not listening, so a connect to it is refused.
    int unused = testing_support::bind_loopback_tcp(&refused_port);  // bound, never listening
    struct row_t {
        const char* legend;
        const char* address;
        uint16_t port;
    };
    const row_t rows[] = {
        {"refused", "127.0.0.1", refused_port},
        {"a host name is not resolved", "localhost", fake.port()},
        {"not an address", "127.0.0", fake.port()},
        {"empty", "", fake.port()},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        gps.port = r.port;
        EXPECT_EQ(gps.connect(r.address, 1), -1);
        EXPECT_EQ(gps.socket, -1);
    }
    // A null address fails the same way.
    EXPECT_EQ(gps.connect(nullptr, 1), -1);
    ::close(unused);
}

TEST_F(GpsClient, ConnectGivesUpAfterItsTimeout) {
    // A listener whose accept queue is full drops further connection
    // requests, so the connect can only time out.
    uint16_t port = 0;
    int full = testing_support::bind_loopback_tcp(&port);
    ASSERT_EQ(::listen(full, 0), 0);
    std::vector<int> fillers;
    cGps probe;
    probe.port = port;
    int rc = 0;
    // Up to 8 connects are tried until one fails, which only a full queue leaves to time out.
    for (int i = 0; i < 8 && rc == 0; ++i) {
        rc = probe.connect("127.0.0.1", 1);
        if (rc == 0) {
            fillers.push_back(probe.socket);
            // Detaching the socket lets the next connect open a new one while the queue stays
            // filled.
            probe.socket = -1;  // keep it open, owned here
        }
    }
    EXPECT_EQ(rc, -1) << "the queue never filled";
    EXPECT_EQ(probe.socket, -1);
    for (int fd : fillers) ::close(fd);
    ::close(full);
}

}  // namespace
