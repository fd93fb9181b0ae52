/*
 * Exercises the shared GPS time record through its free functions: gps_time_accept stores a
 * receiver time and UTC offset, gps_time_check judges a message's second of day against it and
 * stores the verdict, and the lost, invalidate and reset calls clear parts of it. The fixture
 * installs a fake steady clock and an offset counter as hooks before each reset, so advance_ms
 * sets ages and offset notices can be counted. One test swaps in hooks that run a reader check in
 * the middle of an accept.
 */
#include "service/gps_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

namespace {

// Fake steady clock in nanoseconds, returned by the steady_ns hook and moved only by advance_ms.
std::atomic<int64_t> g_fake_ns{1000000000000};
// Counts offset_changed calls, which tests compare after accepts and presets.
std::atomic<int> g_offset_notices{0};

int64_t fake_steady_ns() { return g_fake_ns; }
void count_offset_notice() { ++g_offset_notices; }

// tm_year counts from 1900 and tm_mon from 0; the braces zero every other field, tm_isdst
// included.
struct tm calendar(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

class GpsTimeTest : public ::testing::Test {
protected:
    // The hooks go in before the reset, so the reset already reads the fake clock; the notice
    // count is zeroed last, so each test sees only the notices of its own calls.
    void SetUp() override {
        gps_time_hooks_t h;
        h.steady_ns = fake_steady_ns;
        h.offset_changed = count_offset_notice;
        gps_time_set_hooks(h);
        gps_time_reset();
        g_offset_notices = 0;
    }
    // Empty hooks plus a reset leave the global record free of this file's fakes for any later
    // test.
    void TearDown() override {
        gps_time_set_hooks(gps_time_hooks_t());
        gps_time_reset();
    }
    // One millisecond is 1000000 ns on the fake clock.
    static void advance_ms(int64_t ms) { g_fake_ns += ms * 1000000; }
    // Takes the time by value because gps_time_accept normalises its argument in place, so a
    // caller's row stays as written; true marks the time usable.
    static void accept(struct tm t, int32_t offset) { gps_time_accept(&t, true, offset); }
};

TEST_F(GpsTimeTest, BeforeTheFirstTimeNoDayIsKnownAndTheAgeCountsFromStart) {
    EXPECT_EQ(gps_time_day(), 16777215);
    EXPECT_FALSE(gps_time_valid());
    EXPECT_FALSE(gps_time_received());
    EXPECT_EQ(gps_time_seconds(), 0);
    EXPECT_EQ(receiver_timestamp_class(), 0);
    EXPECT_EQ(gps_time_age(), 0);
    advance_ms(42900);
    EXPECT_EQ(gps_time_age(), 42);  // whole seconds, truncated
}

TEST_F(GpsTimeTest, AnAcceptedTimeSetsEveryField) {
    advance_ms(5000);
    accept(calendar(2017, 4, 13, 12, 34, 56), 18);
    EXPECT_TRUE(gps_time_valid());
    EXPECT_TRUE(gps_time_received());
    // 1492086896 is 17269 whole days of 86400 s plus 45296 s, and 45296 s is 12:34:56, so the day
    // and the second of day come from one count.
    EXPECT_EQ(gps_time_seconds(), 1492086896);
    EXPECT_EQ(gps_time_day(), 17269);
    EXPECT_EQ(gps_utc_offset(), 18);
    EXPECT_EQ(g_offset_notices, 1);
    // The age restarts at the accept, 5 s after the start; 2999 ms later it truncates to 2.
    EXPECT_EQ(gps_time_age(), 0);
    advance_ms(2999);
    EXPECT_EQ(gps_time_age(), 2);
    // Second of day 12:34:56 - 18 s = 45278: a message at 12:34:38 UTC is
    // the reference itself.
    EXPECT_TRUE(gps_time_check(45278));
    // One second before the reference fails: the window opens only at the reference.
    EXPECT_FALSE(gps_time_check(45277));
}

// The reader thread checking a message at the new second of day while an
// accept is under way, as seen from the accept's own calls out.
std::atomic<uint32_t> g_racing_message_sod{0};
void reader_checks_during_accept() { gps_time_check(g_racing_message_sod); }
int64_t reader_checks_then_clock() {
    reader_checks_during_accept();
    return g_fake_ns;
}

TEST_F(GpsTimeTest, AReaderCheckDuringAnAcceptCannotDropTheFreshFix) {
    // The old reference is an hour earlier, so a message of the new time
    // judged against it fails; once the accept is done the fix must stand.
    accept(calendar(2017, 4, 13, 11, 0, 0), 0);
    gps_time_invalidate();
    // 12 h is second of day 43200, 3600 s after the old 11:00:00 reference and far outside the
    // window a check allows.
    g_racing_message_sod = 12 * 3600;
    struct row_t {
        const char* legend;
        gps_time_hooks_t hooks;
    };
    gps_time_hooks_t at_offset_notice;
    at_offset_notice.steady_ns = fake_steady_ns;
    // In this row the racing check runs from inside the offset notice.
    at_offset_notice.offset_changed = reader_checks_during_accept;
    gps_time_hooks_t at_clock_read;
    // In this row the racing check runs on each clock read the accept makes.
    at_clock_read.steady_ns = reader_checks_then_clock;
    at_clock_read.offset_changed = count_offset_notice;
    int32_t offset = 0;
    for (const row_t& r : {row_t{"while the new UTC offset is announced", at_offset_notice},
                           row_t{"while the update time is read", at_clock_read}}) {
        SCOPED_TRACE(r.legend);
        gps_time_set_hooks(r.hooks);
        // Each row first restores the hour-old reference and invalidates it, so the racing check
        // has a stale reference to fail against.
        accept(calendar(2017, 4, 13, 11, 0, 0), 0);
        gps_time_invalidate();
        offset += 1;  // a changed offset every time, so the notice runs
        // 12:00:offset with an offset of the same number of seconds gives a UTC second of day of
        // 43200, exactly the message's.
        accept(calendar(2017, 4, 13, 12, 0, offset), offset);
        EXPECT_TRUE(gps_time_valid());
        EXPECT_TRUE(gps_time_check(12 * 3600));
    }
}

TEST_F(GpsTimeTest, TheCallNormalisesTheTimeInPlaceWithoutDaylightSaving) {
    struct tm t = calendar(2017, 4, 13, 23, 59, 60);
    t.tm_isdst = 1;
    // 23:59:60 rolls over to 00:00:00 on the 14th, and tm_isdst is forced to 0 so no daylight hour
    // shifts it; 1492128000 is 17270 days of 86400 s.
    gps_time_accept(&t, true, 0);
    EXPECT_EQ(t.tm_isdst, 0);
    EXPECT_EQ(t.tm_mday, 14);
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_sec, 0);
    EXPECT_EQ(gps_time_seconds(), 1492128000);
}

TEST_F(GpsTimeTest, ARejectedTimeClearsTheFlagsAndKeepsTheTime) {
    accept(calendar(2017, 4, 13, 12, 34, 56), 18);
    advance_ms(7000);
    struct tm later = calendar(2018, 1, 1, 0, 0, 0);
    // false marks the time unusable: both flags drop, while the stored time, day, offset and age
    // start stay those of the last accept and no notice is sent.
    gps_time_accept(&later, false, 17);
    EXPECT_FALSE(gps_time_valid());
    EXPECT_FALSE(gps_time_received());
    EXPECT_EQ(gps_time_seconds(), 1492086896);
    EXPECT_EQ(gps_time_day(), 17269);
    EXPECT_EQ(gps_utc_offset(), 18);
    EXPECT_EQ(gps_time_age(), 7);
    EXPECT_TRUE(gps_time_check(45278));  // second of day unchanged
    EXPECT_EQ(g_offset_notices, 1);
}

TEST_F(GpsTimeTest, OnlyAChangedOffsetTellsTheReader) {
    accept(calendar(2020, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(g_offset_notices, 0);  // 0 is the offset at load
    accept(calendar(2020, 1, 1, 0, 0, 1), 18);
    EXPECT_EQ(g_offset_notices, 1);
    accept(calendar(2020, 1, 1, 0, 0, 2), 18);
    EXPECT_EQ(g_offset_notices, 1);
    accept(calendar(2020, 1, 1, 0, 0, 3), 0);
    EXPECT_EQ(g_offset_notices, 2);
    // The preset from the settings always tells the reader.
    gps_set_utc_offset(0);
    // Two presets give two notices although the first repeats the current 0, so 2 + 2 = 4.
    gps_set_utc_offset(18);
    EXPECT_EQ(gps_utc_offset(), 18);
    EXPECT_EQ(g_offset_notices, 4);
}

// A UTC receiver and a GPS-time receiver (18 s ahead) report the same
// instants: the second of day agrees, the day follows the receiver's scale.
TEST_F(GpsTimeTest, UtcAndGpsReceiversAgreeOnTheSecondOfDay) {
    struct row_t {
        const char* legend;
        struct tm utc;
        struct tm gps;
        int day_difference;
    };
    const row_t rows[] = {
        {"mid-day", calendar(2021, 6, 30, 12, 0, 0), calendar(2021, 6, 30, 12, 0, 18), 0},
        {"19 s before midnight", calendar(2021, 6, 30, 23, 59, 41), calendar(2021, 6, 30, 23, 59, 59), 0},
        {"18 s before midnight", calendar(2021, 6, 30, 23, 59, 42), calendar(2021, 7, 1, 0, 0, 0), 1},
        {"1 s before midnight", calendar(2021, 6, 30, 23, 59, 59), calendar(2021, 7, 1, 0, 0, 17), 1},
        {"midnight", calendar(2021, 7, 1, 0, 0, 0), calendar(2021, 7, 1, 0, 0, 18), 0},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        accept(r.utc, 0);
        const int32_t utc_day = gps_time_day();
        // Accepted with offset 0, the stored seconds modulo 86400 are the reference second of day,
        // which the GPS row's check must accept too.
        const int32_t sod = static_cast<int32_t>(gps_time_seconds() % 86400);
        EXPECT_TRUE(gps_time_check(static_cast<uint32_t>(sod)));
        // (sod + 86399) % 86400 is one second before the reference, wrapping 0 to 86399.
        EXPECT_FALSE(gps_time_check(static_cast<uint32_t>((sod + 86399) % 86400)));
        accept(r.gps, 18);
        // 23:59:42 UTC plus 18 s is 00:00:00 GPS on the next day, so the GPS day is one higher; at
        // 23:59:41 it stays 23:59:59 on the same day.
        EXPECT_EQ(gps_time_day() - utc_day, r.day_difference);
        EXPECT_TRUE(gps_time_check(static_cast<uint32_t>(sod)));
        EXPECT_FALSE(gps_time_check(static_cast<uint32_t>((sod + 86399) % 86400)));
    }
}

TEST_F(GpsTimeTest, CheckAcceptsUpTo29SecondsAfterTheReference) {
    struct row_t {
        const char* legend;
        int reference_sod;  // UTC second of day of the accepted time
        uint32_t sod;
        bool valid;
    };
    const row_t rows[] = {
        {"d = 0", 1000, 1000, true},
        {"d = 29", 1000, 1029, true},
        {"d = 30", 1000, 1030, false},
        {"one second early", 1000, 999, false},
        {"across midnight, d = 10", 86395, 5, true},
        {"across midnight, d = 29", 86395, 24, true},
        {"across midnight, d = 30", 86395, 25, false},
        {"reference at midnight", 0, 0, true},
        {"reference at midnight, one second early", 0, 86399, false},
        {"beyond a day", 1000, 86400 + 1000, false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        // Splits the reference second of day into fields, e.g. 86395 gives 23:59:55.
        accept(calendar(2019, 3, 2, r.reference_sod / 3600, r.reference_sod / 60 % 60, r.reference_sod % 60), 0);
        // The rows show the distance counted forward across midnight: reference 86395 and message
        // 5 give 10; 86400 + 1000 lies beyond a day and fails.
        EXPECT_EQ(gps_time_check(r.sod), r.valid);
        // Every check stores its verdict as the valid flag.
        EXPECT_EQ(gps_time_valid(), r.valid);
    }
    // The verdict is stored either way: a good check after a bad one makes
    // GPS time valid again.
    accept(calendar(2019, 3, 2, 0, 0, 0), 0);
    EXPECT_FALSE(gps_time_check(86399));
    EXPECT_TRUE(gps_time_check(1));
    EXPECT_TRUE(gps_time_valid());
}

TEST_F(GpsTimeTest, LostAndInvalidated) {
    accept(calendar(2022, 2, 2, 2, 2, 2), 18);
    advance_ms(31500);
    // 31500 ms truncates to 31; invalidate keeps both the received flag and the age's start.
    EXPECT_EQ(gps_time_age(), 31);
    gps_time_invalidate();
    EXPECT_FALSE(gps_time_valid());
    EXPECT_TRUE(gps_time_received());
    EXPECT_EQ(gps_time_age(), 31);

    accept(calendar(2022, 2, 2, 2, 2, 3), 18);
    advance_ms(121000);
    // gps_time_lost restarts the age at the loss but keeps the last time, 02:02:03, which is
    // 1643767323.
    gps_time_lost();
    EXPECT_FALSE(gps_time_valid());
    EXPECT_EQ(gps_time_age(), 0);  // counts again from the loss
    advance_ms(1000);
    EXPECT_EQ(gps_time_age(), 1);
    EXPECT_EQ(gps_time_seconds(), 1643767323);
}

TEST_F(GpsTimeTest, TimestampClassIsStored) {
    // Unsorted values including 0 show that each set overwrites the last.
    for (int32_t cls : {1, 6, 2, 0}) {
        set_receiver_timestamp_class(cls);
        EXPECT_EQ(receiver_timestamp_class(), cls);
    }
}

}  // namespace
