#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/decoder.h"

// The feed and GPS threads move the receiver while the master decodes: a
// reader must always see one whole position with its ranges, never half of
// each of two.
TEST(ReceiverPosition, ReadersNeverSeeAMixOfTwoWrites) {
    cReceiverPositionCell cell;
    std::atomic<bool> stop{false};
    auto write = [&](int i) {
        const float v = static_cast<float>(i % 1000);
        cell.update([&](receiver_position_t& p) {
            p.lat = v;
            p.lon = -v;
            p.air_range = v + 1;
            p.ground_range = v + 2;
            p.known = (i & 1) != 0;
        });
    };
    write(0);
    std::thread writer([&] {
        for (int i = 1; !stop.load(); ++i) write(i);
    });
    int torn = 0;
    for (int i = 0; i < 200000; ++i) {
        const receiver_position_t p = cell.load();
        if (p.lon != -p.lat || p.air_range != p.lat + 1 || p.ground_range != p.lat + 2) ++torn;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}
