// The command loop on its own thread over the stand-in modem's pty: a
// command sent down the line reaches the (recording) actions, and a line
// that hangs up does not make the loop spin.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "satellite_fixture.h"
#include "support/test_support.h"

using namespace satellite_test;

namespace {

class SatelliteCommandLoop : public SatelliteFixture {
protected:
    void start() {
        // Short waits: the stop flag is seen within one, and the pauses
        // are counted rather than waited out.
        satellite_command_options_t o;
        o.stop = &stop_;
        o.wait_ms = 20;
        o.pause_ms = 2;
        thread_ = std::thread([this, o] { satellite_command_loop(fd_, o, &counters_); });
    }
    void TearDown() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        SatelliteFixture::TearDown();
    }

    SatelliteActionsScope actions_;
    std::atomic<bool> stop_{false};
    satellite_command_counters_t counters_;
    std::thread thread_;
};

TEST_F(SatelliteCommandLoop, RestartDownTheLineRunsTheCommandThenTerminates) {
    start();
    ASSERT_TRUE(modem_.send("garbage;@status;@restart;"));
    EXPECT_TRUE(testing_support::wait_until([] { return ActionLog::instance().entries().size() >= 2; }));
    EXPECT_EQ(ActionLog::instance().entries(),
              (std::vector<std::string>{"run /sbin/shutdown -r now", "terminate"}));
    // The loop goes on waiting for the next.
    ASSERT_TRUE(modem_.send("@shutdown;"));
    EXPECT_TRUE(testing_support::wait_until([] { return ActionLog::instance().entries().size() >= 4; }));
    EXPECT_EQ(ActionLog::instance().entries().at(2), "run /sbin/shutdown -h now");
}

TEST_F(SatelliteCommandLoop, AHungUpLineIsReadAfterPausesOnly) {
    start();
    modem_.hang_up();
    // Readable at once and for ever: every read of nothing is followed by a
    // pause, so reads cannot run ahead of pauses.
    ASSERT_TRUE(testing_support::wait_until([&] { return counters_.pauses.load() >= 20; }))
        << counters_.reads.load() << " reads, " << counters_.pauses.load() << " pauses";
    const uint32_t pauses = counters_.pauses.load();
    const uint32_t reads = counters_.reads.load();
    EXPECT_LE(reads, pauses + 2);
    EXPECT_TRUE(ActionLog::instance().entries().empty());
}

}  // namespace
