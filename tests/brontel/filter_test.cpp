/*
 * Tests the Mode-S filter and the GPS position deferral. FILTER_accept decides on a message type
 * character and the first frame byte, using the SyncFilter and ModeSExtSquitterOnly options and
 * the shared synced flag; the tests also check how FILTER_init derives df_mask and clears synced,
 * and which counters each decision increments. The fixture registers FILTER, applies the option
 * defaults, zeroes the counters and requires FILTER_init to succeed. The GPS test drives one state
 * machine through a fixed sequence of steps and checks each log line and the pending flag.
 */
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "radarcape/lib/filter.h"
#include "radarcape/lib/gps.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

class Filter : public ::testing::Test {
protected:
    void SetUp() override {
        COMP_register(&FILTER_comp);
        CFG_applyDefaults();
        FILTER_comp.resetStats();
        ASSERT_EQ(FILTER_init(), 1);
    }
    void TearDown() override {
        COMP_unregisterAll();
        CFG_unregisterAll();
    }
};

// The DF is the top five bits of the first byte: 0x8d >> 3 = 17, 0x90 >> 3 = 18, 0x5d >> 3 = 11,
// 0x20 >> 3 = 4. With ext-only on, only DF17 and DF18 pass; with the sync filter on, nothing
// passes while unsynced. Type '1' (Mode A/C) and the unknown '4' are rejected in every case shown.
TEST_F(Filter, DecisionTable) {
    struct Case {
        const char* legend;
        bool syncFilter, extOnly, isSynced;
        unsigned char type, first;
        bool pass;
    };
    const Case cases[] = {
        {"DF17 synced", true, true, true, '3', 0x8d, true},
        {"DF18 synced", true, true, true, '3', 0x90, true},
        {"DF17 not synced", true, true, false, '3', 0x8d, false},
        {"DF11 synced", true, true, true, '2', 0x5d, false},
        {"DF17 short type passes by DF", true, true, true, '2', 0x8d, true},
        {"Mode A/C synced", true, true, true, '1', 0x8d, false},
        {"Mode A/C, filters off", false, false, true, '1', 0x00, false},
        {"DF11, ext-only off", true, false, true, '2', 0x5d, true},
        {"DF17 unsynced, sync filter off", false, true, false, '3', 0x8d, true},
        {"DF4 unsynced, both off", false, false, false, '2', 0x20, true},
        {"unknown type", false, false, true, '4', 0x8d, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case sets all three inputs, so no case depends on the one before it.
        FILTER_setSyncFilter(c.syncFilter);
        FILTER_setExtSquitterOnly(c.extOnly);
        synced.store(c.isSynced);
        EXPECT_EQ(FILTER_accept(c.type, c.first), c.pass);
    }
}

TEST_F(Filter, InitFollowsOptionsAndClearsSynced) {
    // With the defaults, df_mask holds only the extended-squitter bits, and init leaves synced
    // false.
    EXPECT_EQ(df_mask.load(), FILTER_EXT_SQUITTER_MASK);
    EXPECT_FALSE(synced.load());
    CFG_setBoolean("FILTER", "ModeSExtSquitterOnly", false);
    synced.store(true);
    FILTER_init();
    // FILTER_init rebuilds df_mask from the option and clears synced even though synced was set
    // just before.
    EXPECT_EQ(df_mask.load(), 0xffffffffu);
    EXPECT_FALSE(synced.load());
    // The collector's command writes the option too.
    FILTER_setExtSquitterOnly(true);
    EXPECT_TRUE(*static_cast<bool*>(CFG_findOption("FILTER", "ModeSExtSquitterOnly")->storage));
    FILTER_setSyncFilter(false);
    EXPECT_FALSE(*static_cast<bool*>(CFG_findOption("FILTER", "SyncFilter")->storage));
}

// The expected counts show the indexing: perType[0] is '1', perType[1] is '2' and perType[2] is
// '3'. perDf[17] is 1, not 2: the unsynced DF17 frame is counted under perType and unsynced, but
// not per DF. filtered = 3 (the unsynced frame, DF11 and Mode A/C), of which only DF11 counts as
// filteredModeS.
TEST_F(Filter, Counters) {
    synced.store(false);
    FILTER_accept('3', 0x8d);  // unsynced: filtered
    synced.store(true);
    FILTER_accept('3', 0x8d);  // passes
    FILTER_accept('2', 0x5d);  // DF11: filtered Mode-S
    FILTER_accept('1', 0x00);  // Mode A/C: filtered
    filter_stats_t s;
    FILTER_getStats(&s);
    EXPECT_EQ(s.perType[0], 1u);
    EXPECT_EQ(s.perType[1], 1u);
    EXPECT_EQ(s.perType[2], 2u);
    EXPECT_EQ(s.perDf[17], 1u);
    EXPECT_EQ(s.perDf[11], 1u);
    EXPECT_EQ(s.unsynced, 1u);
    EXPECT_EQ(s.filtered, 3u);
    EXPECT_EQ(s.filteredModeS, 1u);
    FILTER_comp.resetStats();
    FILTER_getStats(&s);
    EXPECT_EQ(s.filtered, 0u);
}

// The steps run in order and each depends on the state left by the ones before it. GPS_sendAtLogin
// returns 1 even when it defers, and the position is sent only once both a fix and a position are
// known; with no connection the send fails and the position stays pending.
TEST(Gps, DeferralTexts) {
    GPS_init();
    struct Step {
        const char* legend;
        int op;  // 0 sendAtLogin, 1 setPosition, 2 setFix(true), 3 setFix(false)
        const char* line;
        bool pending;
    };
    const Step steps[] = {
        {"login without position", 0, "[INFO] [GPS] Should send position, but have none -> deferring\n", true},
        {"fix without position", 2, "[INFO] [GPS] Should send position, but we do not have one -> deferring\n", true},
        {"fix lost", 3, "[INFO] [GPS] Should send position, but we do not have one -> deferring\n", true},
        {"position without fix", 1, "[INFO] [GPS] Should send position, but have no fix -> deferring\n", true},
        {"login without fix", 0, "[INFO] [GPS] Should send position, but have no fix -> deferring\n", true},
        {"fix: send fails while offline", 2,
         "[INFO] [GPS] Sending position +47.5000\xc2\xb0, -8.2500\xc2\xb0, +420.00m\n"
         "[INFO] [GPS] Could not send position -> deferring\n",
         true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.legend);
        LogCapture cap;
        switch (s.op) {
        case 0: EXPECT_EQ(GPS_sendAtLogin(), 1); break;
        case 1: GPS_setPosition(47.5, -8.25, 420.0); break;
        case 2: GPS_setFix(true); break;
        case 3: GPS_setFix(false); break;
        }
        EXPECT_EQ(cap.out(), s.line);
        EXPECT_EQ(GPS_state().pending, s.pending);
    }
    // With nothing owed, a new position is stored silently.
    GPS_clearPending();
    LogCapture cap;
    GPS_setPosition(1, 2, 3);
    EXPECT_EQ(cap.out(), "");
}

}  // namespace
