#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

    // Starts the reader on a file of several ring-fulls, a full ring
    // waiting for room up to ten minutes; *done is set once it returns.
    std::thread start_patient_reader(std::atomic<bool>* done) {
        trafficgen::Simulator sim(trafficgen::make_fleet(100, 3, 50.0, 8.0, 100), 5);
        frames_.clear();
        sim.step(6.0, frames_);
        bytes_.clear();
        for (const auto& f : frames_) bytes_ += trafficgen::beast_encode(f);
        dir_.write("rx.bin", bytes_);
        reader_config_t config = reader_config_from_settings();
        config.ring_room_wait_ms = 600000;
        return std::thread([config, done] {
            reader_run(config, default_reader_hooks());
            *done = true;
        });
    }

    // The frame the k-th message of the ring comes from: the first message
    // only installs the UTC offset.
    const trafficgen::Frame& frame_of_message(size_t k) const { return frames_[k + 1]; }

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

// The file is read far faster than anyone takes messages: the reader waits
// for room in the full ring instead of dropping what was not taken yet.
TEST_F(ReaderThread, FullRingMakesTheReaderWaitAndNothingIsLost) {
    const uint64_t lost_before = g_msg_ring.overwrites();
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    std::thread reader = start_patient_reader(&done);
    EXPECT_TRUE(testing_support::wait_until([] { return msg_ring_count() == kMessageRingSlots; },
                                            std::chrono::milliseconds(30000)));
    const size_t want = 3 * kMessageRingSlots;
    ASSERT_GT(frames_.size(), want + 1) << "the file holds the messages taken";
    std::vector<modes_message_t> got;
    modes_message_t run[100];
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
            const int n = g_msg_ring.get_many(run, 100, 1);
            got.insert(got.end(), run, run + n);
            return got.size() >= want;
        },
        std::chrono::milliseconds(60000)));
    g_settings.running = 0;
    g_msg_ring.wake_waiters();
    reader.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_msg_ring.overwrites(), lost_before);
    ASSERT_GE(got.size(), want);
    for (size_t k = 0; k < want; ++k) {
        const trafficgen::Frame& f = frame_of_message(k);
        // A short frame's message carries the address in place of the parity.
        ASSERT_EQ(std::memcmp(got[k].data, f.bytes, f.len == 14 ? 14 : 4), 0)
            << "message " << k << " of the stream is not the next";
    }
}

// A stop ends the reader's wait for room at once, not after the wait.
TEST_F(ReaderThread, StopEndsTheWaitForRoom) {
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    std::thread reader = start_patient_reader(&done);
    EXPECT_TRUE(testing_support::wait_until([] { return msg_ring_count() == kMessageRingSlots; },
                                            std::chrono::milliseconds(30000)));
    request_shutdown();
    EXPECT_TRUE(testing_support::wait_until([&] { return done.load(); }, std::chrono::milliseconds(30000)));
    reader.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[reader][i]Terminating on request\n"), std::string::npos) << out;
}
