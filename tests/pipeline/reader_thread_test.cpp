#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "pipeline/entry.h"
#include "pipeline/message_ring.h"
#include "pipeline/reader.h"
#include "pipeline/settings.h"
#include "support/inflate.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

namespace {

// The reader thread as the program starts it: settings from the selection,
// a recorded Beast file as the receiver, messages in the global ring, and an
// end when the running flag clears.
class ReaderThread : public ::testing::Test {
protected:
    void SetUp() override {
        trafficgen::Simulator sim(trafficgen::make_fleet(10, 3, 50.0, 8.0, 100), 5);
        sim.step(5.0, frames_);
        for (const auto& f : frames_) bytes_ += trafficgen::beast_encode(f);
        dir_.write("rx.bin", bytes_);

        reset_settings();
        libcommon_impl::ArgsData::instance()->reset();
        reader_reset_requests();
        drain_ring();
        g_sel.reader_kind = 5;
        g_sel.reader_flag = 1;
        g_sel.receiver_url = "file://" + dir_.file("rx.bin");
        g_sel.beast_cfg = "g";
        g_settings.receiver_name = "Mode-S Beast";
    }
    void TearDown() override {
        drain_ring();
        libcommon_impl::ArgsData::instance()->reset();
        reset_settings();
    }

    static void drain_ring() {
        modes_message_t m;
        while (g_msg_ring.get(&m, 0)) {
        }
    }

    // Runs th_reader until the whole file is in the ring (the first message
    // only installs the UTC offset), then stops it; returns what it printed.
    std::string run_until_file_read() {
        testing::internal::CaptureStdout();
        pthread_t t;
        if (pthread_create(&t, nullptr, th_reader, nullptr) != 0) {
            ADD_FAILURE() << "pthread_create";
            return testing::internal::GetCapturedStdout();
        }
        EXPECT_TRUE(testing_support::wait_until([&] { return msg_ring_count() >= want(); }));
        g_settings.running = 0;
        pthread_join(t, nullptr);
        g_settings.running = 1;
        return testing::internal::GetCapturedStdout();
    }
    int want() const { return static_cast<int>(frames_.size()) - 1; }

    testing_support::TempDir dir_;
    std::vector<trafficgen::Frame> frames_;
    std::string bytes_;
};

}  // namespace

TEST_F(ReaderThread, ReadsTheSelectedReceiverUntilStopped) {
    const std::string out = run_until_file_read();
    EXPECT_NE(out.find("[reader][i]Connecting to Mode-S Beast receiver via (file://"), std::string::npos) << out;
    EXPECT_NE(out.find("[reader][i]Terminating on request\n"), std::string::npos) << out;
    EXPECT_GE(msg_ring_count(), want());
    modes_message_t m;
    ASSERT_TRUE(g_msg_ring.get(&m, 0));
    EXPECT_EQ(m.ts_type, TS_TYPE_BEAST_12MHZ);
}

// With the raw recording on, the reader hands every chunk it reads to the
// recording and finishes the file when it ends: the file holds the receiver's
// bytes exactly as read (the file source may have been replayed meanwhile).
TEST_F(ReaderThread, RecordsTheReceiverBytesAndFinishesTheFileAtTheEnd) {
    const std::string rec = dir_.file("rec");
    ASSERT_EQ(::mkdir(rec.c_str(), 0755), 0);
    libcommon_impl::ArgsData::instance()->config["raw-base-path"] = rec;
    g_sel.out_raw_record = 1;
    run_until_file_read();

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
    ASSERT_EQ(out.size() % bytes_.size(), 0u);
    for (size_t at = 0; at < out.size(); at += bytes_.size())
        EXPECT_TRUE(out.compare(at, bytes_.size(), bytes_) == 0) << "replay at " << at;
}
