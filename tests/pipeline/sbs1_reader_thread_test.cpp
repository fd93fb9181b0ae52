// The reader thread driving the SBS-1 TCP driver against a stand-in
// receiver: messages reach the ring, and a receiver that hangs up is
// connected to again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_sbs1_receiver.h"
#include "foundation/monitor.h"
#include "pipeline/master.h"
#include "pipeline/reader.h"
#include "pipeline/sbs1_packet.h"
#include "support/test_support.h"

namespace {

// Written by the reader thread through the hook and read by the test thread after join; the hook
// is a captureless lambda, so the value goes through this global.
std::atomic<int32_t> g_class{-1};

// Frames a frame the way the master would, so the fake receiver sends real data packets.
std::string data_packet(const std::string& frame) {
    modes_message_t m;
    m.modes_copy_frame(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()));
    uint8_t out[kSbs1MaxFramed];
    const int n = sbs1_data_packet(m, out);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace

// A stand-in receiver and the reader configured for it, reconnecting at
// once.
class Sbs1ReaderThread : public ::testing::Test {
protected:
    // Points the reader at the fake receiver's loopback port, with the shared running flag and the
    // fixture's ring. The sleep hook returns at once, so a reconnect after a hang-up costs no
    // wait.
    void SetUp() override {
        ASSERT_TRUE(rx.listening());
        cfg.kind = 1;
        cfg.url = "127.0.0.1";
        cfg.sbs_port = rx.port();
        cfg.running = &running;
        cfg.ring = ring.get();
        hooks.sleep_s = [](unsigned) {};
    }
    const std::string df17{"\x8D\x48\x40\xD6\x20\x2C\xC3\x71\xC3\x2C\xE0\x57\x60\x98", 14};
    FakeSbs1Receiver rx;
    std::unique_ptr<message_ring_t> ring = std::make_unique<message_ring_t>(true, "test-ring");
    // Clearing this flag is how each test stops reader_run before joining it.
    std::atomic<uint8_t> running{1};
    reader_config_t cfg;
    reader_hooks_t hooks = default_reader_hooks();
};

TEST_F(Sbs1ReaderThread, ReadsTheTcpReceiverAndReconnectsWhenItHangsUp) {
    // The expected log names the receiver from sbs_type 3 ("SBS3"), not from display_name.
    cfg.sbs_type = 3;
    cfg.display_name = "SBSX-TCP";
    hooks.set_receiver_timestamp_class = [](int32_t c) { g_class = c; };

    // Capture starts before the thread does, so the connect line it prints is caught.
    testing::internal::CaptureStdout();
    std::thread reader([&] { reader_run(cfg, hooks); });

    ASSERT_TRUE(rx.accept_client());
    ASSERT_TRUE(rx.send_bytes(data_packet(df17) + data_packet(df17)));
    EXPECT_TRUE(testing_support::wait_until([&] { return ring->size() >= 2; }));
    // After the hang-up, the second accept_client succeeds only if the reader connects again; the
    // third message then arrives on the new connection.
    rx.hang_up();
    ASSERT_TRUE(rx.accept_client());
    ASSERT_TRUE(rx.send_bytes(data_packet(df17)));
    EXPECT_TRUE(testing_support::wait_until([&] { return ring->size() >= 3; }));

    running = 0;
    reader.join();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("[reader][i]Connecting to SBS3 receiver on 127.0.0.1:" + std::to_string(rx.port()) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[reader][i]Connection terminated\n"), std::string::npos) << out;
    EXPECT_EQ(g_class.load(), 1);  // SBS-1 messages carry no usable timestamp
    modes_message_t m;
    int n = 0;
    // get with 0 drains the ring; exactly three messages means nothing was duplicated or lost
    // across the reconnect.
    while (ring->get(&m, 0)) {
        ++n;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), 14), df17);
        EXPECT_EQ(m.ts_type, TS_TYPE_SBS1);
    }
    EXPECT_EQ(n, 3);
}

// Status packets and a broken packet cost nothing but themselves: no message
// for them, no reconnect, and the data packet behind them arrives.
TEST_F(Sbs1ReaderThread, StatusAndBrokenPacketsAreCountedWithoutReconnecting) {
    testing::internal::CaptureStdout();
    std::thread reader([&] { reader_run(cfg, hooks); });
    ASSERT_TRUE(rx.accept_client());
    uint8_t status[kSbs1MaxFramed];
    const int n = sbs1_build_packet(0x26, reinterpret_cast<const uint8_t*>("\x01\x02"), 2, status);
    std::string broken = data_packet(df17);
    // Offset 8 falls in the payload, so the packet breaks as framing rather than by CRC.
    broken[8] = 0x10;  // a lone DLE inside the payload
    ASSERT_TRUE(rx.send_bytes(std::string(reinterpret_cast<const char*>(status), static_cast<size_t>(n)) + broken +
                              data_packet(df17)));
    EXPECT_TRUE(testing_support::wait_until([&] { return ring->size() >= 1; }));
    running = 0;
    reader.join();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ring->size(), 1) << "only the good data packet is a message";
    size_t ends = 0;
    // Restarting the search at at + 1 counts every occurrence; one means the only termination was
    // the one at stop.
    for (size_t at = out.find("Connection terminated"); at != std::string::npos;
         at = out.find("Connection terminated", at + 1))
        ++ends;
    EXPECT_EQ(ends, 1u) << "the connection ended only at the stop: " << out;
    Monitor* m = Monitor::instance();
    m->lock();
    const auto values = m->values();
    m->unlock();
    // These come from the shared Monitor singleton, read under its lock.
    EXPECT_EQ(values.at("sbs1_status_packets"), "1");
    EXPECT_EQ(values.at("sbs1_framing_errors"), "1");
}
