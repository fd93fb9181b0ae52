#include <pthread.h>

#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "pipeline/entry.h"
#include "pipeline/message_ring.h"
#include "pipeline/reader.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

// The reader thread as the program starts it: settings from the selection,
// a recorded Beast file as the receiver, messages in the global ring, and an
// end when the running flag clears.
TEST(ReaderThread, ReadsTheSelectedReceiverUntilStopped) {
    testing_support::TempDir dir;
    trafficgen::Simulator sim(trafficgen::make_fleet(10, 3, 50.0, 8.0, 100), 5);
    std::vector<trafficgen::Frame> frames;
    sim.step(5.0, frames);
    std::string bytes;
    for (const auto& f : frames) bytes += trafficgen::beast_encode(f);
    dir.write("rx.bin", bytes);

    reset_settings();
    libcommon_impl::ArgsData::instance()->reset();
    reader_reset_requests();
    modes_message_t m;
    while (g_msg_ring.get(&m, 0)) {
    }
    g_sel.reader_kind = 5;
    g_sel.reader_flag = 1;
    g_sel.receiver_url = "file://" + dir.file("rx.bin");
    g_sel.beast_cfg = "g";
    g_settings.receiver_name = "Mode-S Beast";

    testing::internal::CaptureStdout();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, th_reader, nullptr), 0);
    const int want = static_cast<int>(frames.size()) - 1;  // the first installs the UTC offset
    EXPECT_TRUE(testing_support::wait_until([&] { return msg_ring_count() >= want; }));
    g_settings.running = 0;
    pthread_join(t, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    g_settings.running = 1;

    EXPECT_NE(out.find("[reader][i]Connecting to Mode-S Beast receiver via (file://"), std::string::npos) << out;
    EXPECT_NE(out.find("[reader][i]Terminating on request\n"), std::string::npos) << out;
    EXPECT_GE(msg_ring_count(), want);
    ASSERT_TRUE(g_msg_ring.get(&m, 0));
    EXPECT_EQ(m.ts_type, TS_TYPE_BEAST_12MHZ);
    while (g_msg_ring.get(&m, 0)) {
    }
    reset_settings();
}
