#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fake_mac.h"
#include "log_capture.h"
#include "radarcape/lib/brontel.h"
#include "radarcape/lib/facade.h"
#include "radarcape/lib/filter.h"
#include "support/test_support.h"
#include "util/comp.h"
#include "util/serial.h"

namespace {

class FacadeThreads : public ::testing::Test {
protected:
    void SetUp() override {
        mac_.write("00:1a:2b:3c:4d:5e\n");
        BRONTEL_resetForTest();
        ASSERT_EQ(Brontel::init(), 1);
    }
    void TearDown() override { BRONTEL_resetForTest(); }
    static int started() {
        int n = 0;
        for (comp_info_t* ci = COMP_first(); ci; ci = ci->next)
            n += ci->state == COMPONENT_STATE_STARTED;
        return n;
    }
    FakeMac mac_;
};

TEST_F(FacadeThreads, EnableDisableCycles) {
    const unsigned char df17[21] = {0, 0, 0, 0, 0, 0, 0x40, 0x8d};
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(Brontel::enable(), 1);
        EXPECT_TRUE(BRONTEL_enabled());
        EXPECT_EQ(started(), 4);  // FILTER, NET, TB, RELAY; BUF's collector is off
        // A second enable starts nothing new.
        EXPECT_EQ(Brontel::enable(), 1);
        EXPECT_EQ(started(), 4);
        Brontel::output_message(df17, MESSAGE_TYPE_MODE_S_LONG);
        Brontel::disable();
        EXPECT_FALSE(BRONTEL_enabled());
        EXPECT_EQ(started(), 0);
        Brontel::output_message(df17, MESSAGE_TYPE_MODE_S_LONG);
    }
    filter_stats_t stats;
    FILTER_getStats(&stats);
    EXPECT_EQ(stats.perType[2], 10u);  // only the frames given while enabled
}

TEST_F(FacadeThreads, EnableTakesSyncFromLastGpsStatus) {
    Brontel::setGpsTimeStatus(GPS_TIME_NO_FIX);
    synced.store(false);
    ASSERT_EQ(Brontel::enable(), 1);
    EXPECT_TRUE(synced.load());
    Brontel::disable();
    Brontel::setGpsTimeStatus(GPS_TIME_NONE);
    ASSERT_EQ(Brontel::enable(), 1);
    EXPECT_FALSE(synced.load());
    Brontel::disable();
}

}  // namespace
