// The GPS client's thread writes the time state while the reader thread
// checks messages against it; neither takes a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "service/gps_time.h"

namespace {

void ignore_offset_notice() {}

TEST(GpsTimeThreads, WriterAndReaderShareTheRecordWithoutALock) {
    gps_time_hooks_t h;
    h.offset_changed = ignore_offset_notice;
    gps_time_set_hooks(h);
    gps_time_reset();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            struct tm t = {};
            t.tm_year = 121;
            t.tm_mday = 1;
            t.tm_sec = i % 60;
            gps_time_accept(&t, i % 7 != 0, i % 2 ? 18 : 0);
            if (i % 100 == 0) gps_time_lost();
        }
        stop = true;
    });
    int checks = 0;
    int32_t last_class = -1;
    // At least one pass, so that a writer done before the reader began
    // still leaves a class of the reader's to compare.
    do {
        gps_time_check(static_cast<uint32_t>(checks % 86400));
        (void)gps_time_day();
        (void)gps_time_seconds();
        (void)gps_utc_offset();
        (void)gps_time_age();
        last_class = checks % 7;
        set_receiver_timestamp_class(last_class);
        ++checks;
    } while (!stop);
    writer.join();
    // The writer's last time (2021-01-01 00:00:19, usable, offset 18) and
    // the reader's last class stand, whatever the interleaving was.
    EXPECT_EQ(receiver_timestamp_class(), last_class);
    EXPECT_TRUE(gps_time_received());
    EXPECT_EQ(gps_time_seconds(), 1609459219);
    EXPECT_EQ(gps_time_day(), 18628);
    EXPECT_EQ(gps_utc_offset(), 18);
    EXPECT_TRUE(gps_time_check(1)) << "19 s - 18 s is the reference second of day";
    EXPECT_FALSE(gps_time_check(0));
    gps_time_set_hooks(gps_time_hooks_t());
    gps_time_reset();
}

}  // namespace
