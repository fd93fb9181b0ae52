#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "pipeline/entry.h"
#include "pipeline/message_ring.h"
#include "pipeline/reader.h"
#include "support/inflate.h"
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

// With the raw recording on, the reader hands every chunk it reads to the
// recording and finishes the file when it ends: the file holds the receiver's
// bytes exactly as read (the file source may have been replayed meanwhile).
TEST(ReaderThread, RecordsTheReceiverBytesAndFinishesTheFileAtTheEnd) {
    testing_support::TempDir dir;
    trafficgen::Simulator sim(trafficgen::make_fleet(10, 3, 50.0, 8.0, 100), 5);
    std::vector<trafficgen::Frame> frames;
    sim.step(5.0, frames);
    std::string bytes;
    for (const auto& f : frames) bytes += trafficgen::beast_encode(f);
    dir.write("rx.bin", bytes);
    const std::string rec = dir.file("rec");
    ASSERT_EQ(::mkdir(rec.c_str(), 0755), 0);

    reset_settings();
    libcommon_impl::ArgsData::instance()->reset();
    libcommon_impl::ArgsData::instance()->config["raw-base-path"] = rec;
    reader_reset_requests();
    modes_message_t m;
    while (g_msg_ring.get(&m, 0)) {
    }
    g_sel.reader_kind = 5;
    g_sel.reader_flag = 1;
    g_sel.receiver_url = "file://" + dir.file("rx.bin");
    g_sel.beast_cfg = "g";
    g_sel.out_raw_record = 1;

    testing::internal::CaptureStdout();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, th_reader, nullptr), 0);
    const int want = static_cast<int>(frames.size()) - 1;
    EXPECT_TRUE(testing_support::wait_until([&] { return msg_ring_count() >= want; }));
    g_settings.running = 0;
    pthread_join(t, nullptr);
    testing::internal::GetCapturedStdout();
    g_settings.running = 1;
    while (g_msg_ring.get(&m, 0)) {
    }
    libcommon_impl::ArgsData::instance()->reset();
    reset_settings();

    DIR* d = ::opendir(rec.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("raw_", 0), 0u);
    std::string out, why;
    ASSERT_TRUE(testing_support::inflate_one_stream(testing_support::read_file(rec + "/" + names[0]),
                                                    testing_support::kGzipWindow, &out, &why))
        << why;
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.size() % bytes.size(), 0u);
    for (size_t at = 0; at < out.size(); at += bytes.size())
        EXPECT_TRUE(out.compare(at, bytes.size(), bytes) == 0) << "replay at " << at;
}
