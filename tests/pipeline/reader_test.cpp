/*
 * These tests run reader_run against a scripted World that the fixture points the global w at; the
 * reader_hooks_t lambdas and ScriptedDriver read and write only that World. open_link pops the
 * next open result and, on success, loads the next connection's Read script into current, which
 * read_message and read_pending then play back while moving the fake clocks. The reader is stopped
 * from inside the script: running clears when open_results or the current script runs out. Each
 * test fills the World, calls run(), then checks printed lines, Monitor values, what the hooks
 * recorded and the messages drained from the ring; a few plain tests check helper functions
 * directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "pipeline/reader.h"

using libcommon_impl::ArgsData;

namespace {

// One scripted read: its result, the message it yields, and how far the
// fake monotonic clock and program clock move before it returns.
struct Read {
    // 0 yields a message, 1 yields none but still moves the clocks (idle), and -1 is what fail()
    // uses to end the connection, as the tests read it.
    int result = 1;
    uint8_t ts_type = TS_TYPE_BEAST_12MHZ;
    uint32_t ts_sod = 0;
    uint32_t ts_nsec = 0;
    int64_t advance_ms = 0;
    uint8_t tag = 0;  // data[1], to tell messages apart in the ring
    bool same_read = false;     // came with the read before (read_pending)
    bool raise_offset = false;  // a new UTC offset is flagged as it arrives
};

// Builds a message read: result 0, with the tag placed in data[1] by ScriptedDriver::next and the
// given timestamp fields.
Read msg(uint8_t tag, uint8_t ts_type = TS_TYPE_BEAST_12MHZ, uint32_t sod = 0, uint32_t nsec = 0) {
    Read r;
    r.result = 0;
    r.tag = tag;
    r.ts_type = ts_type;
    r.ts_sod = sod;
    r.ts_nsec = nsec;
    return r;
}

// A message whose bytes came with the read before it.
Read also(uint8_t tag) {
    Read r = msg(tag);
    r.same_read = true;
    return r;
}

// A read that returns no message and only moves both fake clocks forward by advance_ms.
Read idle(int64_t advance_ms) {
    Read r;
    r.advance_ms = advance_ms;
    return r;
}

// Scripted read failure; in the tests it ends the current connection and sends the reader back to
// connecting.
Read fail() {
    Read r;
    r.result = -1;
    return r;
}

// The world the reader sees, scripted per test. Plain function pointers
// reach it through this one pointer.
struct World {
    // Shared with the reader through config.running; both the driver and open_link clear it to end
    // reader_run.
    std::atomic<uint8_t> running{1};
    std::deque<int> open_results;       // empty: stop the reader, fail
    std::deque<int> start_results;      // empty: 0
    std::deque<std::deque<Read>> connections;  // reads per connection
    std::deque<Read> current;
    std::vector<reader_link_t> links;
    std::vector<int32_t> classes;
    std::vector<int64_t> utc_offsets;
    std::vector<struct timeval> clock_sets;
    // Total seconds asked of sleep_s, summed over all calls.
    int sleeps = 0;
    int closes = 0;
    // Starts at 1000 so a test can tell whether exit_process was called and with what status.
    int exit_status = 1000;
    bool make_null = false;
    int made_kind = 0;
    std::string made_init;
    bool deleted = false;
    uint64_t resyncs = 0;
    int64_t mono_ms = 1000000;
    time_t now = 1700000000;
    int32_t now_usec = 250000;
    bool gps_enabled = false;
    bool gps_valid = false;
    int32_t gps_seconds = 0;
    int32_t gps_offset = 0;
    // Only a key's presence matters to resolve, not its bool value.
    std::map<std::string, bool> resolvable;
    bool record_closed = false;
    // Counts messages handed out through read_pending, so a test can prove that also() reads took
    // that path.
    int pending_reads = 0;
};
// Set in SetUp to the fixture's world and cleared in TearDown; the capture-less hook lambdas can
// reach the World only through this pointer.
World* w = nullptr;

class ScriptedDriver : public receiver {
public:
    // Lets tests check that the reader deletes the driver it got from make_driver.
    ~ScriptedDriver() override { w->deleted = true; }
    // An empty script clears running and returns 1, so the reader sees no message and then stops
    // on the cleared flag.
    int read_message(modes_message_t* out) override {
        if (w->current.empty()) {
            w->running = 0;
            return 1;
        }
        return next(out);
    }
    // Returns 1 (nothing pending) unless the next scripted read is marked same_read, so also()
    // reads come only through this method and never through read_message.
    int read_pending(modes_message_t* out) override {
        if (w->current.empty() || !w->current.front().same_read) return 1;
        ++w->pending_reads;
        return next(out);
    }
    // An empty start_results means every further start succeeds with 0.
    int start() override {
        if (w->start_results.empty()) return 0;
        int r = w->start_results.front();
        w->start_results.pop_front();
        return r;
    }
    void close() override { ++w->closes; }
    bool is_connected() override { return true; }
    void set_utc_offset(int64_t s) override { w->utc_offsets.push_back(s); }
    uint64_t resync_count() const override { return w->resyncs; }

private:
    // Every scripted read, message or not, is consumed here: it pops the front Read, moves both
    // clocks, raises the offset flag if asked, and fills out only when result is 0.
    int next(modes_message_t* out) {
        Read r = w->current.front();
        w->current.pop_front();
        w->mono_ms += r.advance_ms;
        // The program clock moves in whole seconds: idle(600000) adds 600 s, while idle(10) adds 0
        // s and moves only the monotonic clock.
        w->now += static_cast<time_t>(r.advance_ms / 1000);
        // The flag goes up before the message is returned, so the reader finds it already set when
        // it handles this very message.
        if (r.raise_offset) flag_utc_offset_changed();
        if (r.result == 0) {
            *out = modes_message_t();
            out->data[0] = 0x8D;
            out->data[1] = r.tag;
            out->ts_type = r.ts_type;
            out->ts_sod = r.ts_sod;
            out->ts_nsec = r.ts_nsec;
        }
        return r.result;
    }
};

// Every hook is a capture-less lambda, so each one goes through w and none of them works before
// SetUp has set it.
reader_hooks_t scripted_hooks() {
    reader_hooks_t h;
    // Records the kind and init string the reader asked for; make_null returns nullptr to drive
    // the unsupported-kind path.
    h.make_driver = [](int kind, const char* init) -> receiver* {
        w->made_kind = kind;
        w->made_init = init;
        return w->make_null ? nullptr : new ScriptedDriver;
    };
    // Every call records the link, even one that then fails; running out of open results clears
    // running and reports failure.
    h.open_link = [](receiver*, const reader_link_t& link) {
        w->links.push_back(link);
        if (w->open_results.empty()) {
            w->running = 0;
            return -1;
        }
        int r = w->open_results.front();
        w->open_results.pop_front();
        // Only a successful open takes the next connection script, so failed opens never use one
        // up.
        if (r == 0) {
            w->current = w->connections.empty() ? std::deque<Read>() : w->connections.front();
            if (!w->connections.empty()) w->connections.pop_front();
        }
        return r;
    };
    // Any host present in resolvable resolves to the same fixed address, written with snprintf so
    // it fits in n bytes.
    h.resolve = [](const char* host, char* out, size_t n) {
        auto it = w->resolvable.find(host);
        if (it == w->resolvable.end()) return false;
        std::snprintf(out, n, "%s", "10.1.2.3");
        return true;
    };
    // Sleeping moves the monotonic clock by 1000 ms per second, so waits count toward the reader's
    // timeouts.
    h.sleep_s = [](unsigned s) {
        w->sleeps += static_cast<int>(s);
        w->mono_ms += 1000 * s;
    };
    h.exit_process = [](int status) { w->exit_status = status; };
    h.monotonic_ms = [] { return w->mono_ms; };
    h.clock_now = [] { return w->now; };
    h.clock_now_tv = [](struct timeval* tv) {
        tv->tv_sec = w->now;
        tv->tv_usec = w->now_usec;
    };
    // Records each clock set and always reports success with 1.
    h.clock_set_from_gps = [](const struct timeval& tv) {
        w->clock_sets.push_back(tv);
        return 1;
    };
    h.gps_time_enabled = [] { return w->gps_enabled; };
    h.gps_time_valid = [] { return w->gps_valid; };
    h.gps_time_seconds = [] { return w->gps_seconds; };
    h.gps_utc_offset = [] { return w->gps_offset; };
    // The GPS time state's rule: the receiver second of day may run 0..29 s
    // ahead of the last GPS time, across midnight too.
    h.gps_time_check = [](uint32_t sod) {
        // Example: gps_seconds = day+86395+18 with offset 18 gives r = 86395 because day is a
        // multiple of 86400; with sod 2, r > sod, so d = 86400-86395+2 = 7 and the check passes.
        uint32_t r = static_cast<uint32_t>((w->gps_seconds - w->gps_offset) % 86400);
        uint32_t d = r <= sod ? sod - r : 86400 - r + sod;
        w->gps_valid = d <= 29;
        return w->gps_valid;
    };
    h.set_receiver_timestamp_class = [](int32_t c) { w->classes.push_back(c); };
    // Records that the reader stopped the raw recording at its end.
    h.raw_record_stop = [] {
        w->record_closed = true;
        return 1;
    };
    return h;
}

// Every TEST_F gets a fresh World and ring; the reader config starts as a Beast (kind 5) on a TCP
// URL with options "CEG".
class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        w = &world;
        // Cleared both before and after each test, together with ArgsData, so requests and "--bd"
        // style settings from one test do not reach the next.
        reader_reset_requests();
        ArgsData::instance()->reset();
        config.running = &world.running;
        config.ring = &ring;
        config.kind = 5;
        config.url = "tcp://127.0.0.1:30005";
        config.display_name = "Beast";
        config.beast_cfg = "CEG";
    }
    void TearDown() override {
        ArgsData::instance()->reset();
        reader_reset_requests();
        w = nullptr;
    }

    // Runs the reader to its end; returns what it printed on both streams.
    std::string run() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result = reader_run(config, scripted_hooks());
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }

    // Takes messages out of the ring oldest first until get returns false.
    std::vector<modes_message_t> drain() {
        std::vector<modes_message_t> v;
        modes_message_t m;
        while (ring.get(&m, 0)) v.push_back(m);
        return v;
    }

    // Missing keys read as "<unset>", so a value that was never published fails an equality check
    // visibly instead of matching an empty string.
    static std::string status(const char* key) {
        auto& v = Monitor::instance()->values();
        auto it = v.find(key);
        return it == v.end() ? std::string("<unset>") : it->second;
    }

    World world;
    message_ring_t ring{true, "test-ring"};
    reader_config_t config;
    int result = -99;
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

// Trace: open -1 gives E1; open 0 takes the empty first script, but start -1 gives E2; open 0
// takes the second script, start 0, two messages, then fail ends it; the next open finds
// open_results empty and stops the reader with a last E1.
TEST_F(Reader, ConnectFailureStartFailureThenReading) {
    world.open_results = {-1, 0, 0};
    world.start_results = {-1, 0};
    // The empty first script is used up by the connection whose start fails, so the message script
    // belongs to the third open.
    world.connections = {{}, {msg(1), msg(2), fail()}};
    std::string out = run();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(contains(out, "[reader][i]Initializing reader\n"));
    EXPECT_TRUE(contains(out, "[reader][e]Could not connect to tcp://127.0.0.1:30005\n"));
    EXPECT_TRUE(contains(out, "[reader][e]Configuration failed, please make sure the specified device is a Beast receiver\n"));
    EXPECT_TRUE(contains(out, "[reader][i]Connected to the receiver, configuring\n"));
    EXPECT_TRUE(contains(out, "[reader][i]Configured, processing messages\n"));
    EXPECT_TRUE(contains(out, "[reader][i]Connection terminated\n"));
    EXPECT_TRUE(contains(out, "[reader][i]Terminating on request\n"));
    // E1 and E2 each wait 5 s; the ended connection pauses until the
    // scripted world stops the reader at the next connect.
    EXPECT_EQ(world.sleeps, 15);
    EXPECT_EQ(world.closes, 4);  // after E1, E2, the connection, the last E1
    // The status shows the last attempt: the final E1 overwrites the OK of the connection before
    // it.
    EXPECT_EQ(status("last_rx_connect_status"), "E1");
    EXPECT_EQ(status("rx_connected"), "0");
    EXPECT_EQ(status("last_rx_connect_time"), std::to_string(world.now));
    EXPECT_TRUE(world.deleted);
    EXPECT_TRUE(world.record_closed);
    // The first message after start-up installs the UTC offset and is
    // dropped; the second reaches the ring.
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data[1], 2);
    EXPECT_TRUE(contains(out, "[reader][w]Setting new UTC offset: 0!\n"));
    EXPECT_EQ(world.utc_offsets, std::vector<int64_t>{0});
}

TEST_F(Reader, StatusAfterSuccessfulStart) {
    world.open_results = {0};
    world.connections = {{msg(1), msg(2)}};
    world.now = 86400 * 20000 + 3600;  // 2024-10-04 01:00:00 UTC
    run();
    EXPECT_EQ(status("last_rx_connect_status"), "OK");
    EXPECT_EQ(status("last_rx_connect_time_s"), "2024-10-04 01:00:00");
}

TEST_F(Reader, EmptyUrlReportedAsReceiver) {
    // An empty URL prints "receiver" in the error line and "()" in the connecting line.
    config.url.clear();
    std::string out = run();
    EXPECT_TRUE(contains(out, "[reader][e]Could not connect to receiver\n"));
    EXPECT_TRUE(contains(out, "[reader][i]Connecting to Beast receiver via ()\n"));
}

TEST_F(Reader, GlobalTimeoutAfterMoreThanGtSeconds) {
    config.gt = 600;
    world.open_results = {0, 0};
    world.resyncs = 7;
    // 600 s of silence keeps the connection; 601 s ends it.
    world.connections = {{msg(1), msg(2), idle(600000), msg(3), idle(601000)}, {msg(4)}};
    std::string out = run();
    // Trace: msg(1) installs the offset and is counted but dropped, msg(2) and msg(3) reach the
    // ring, and the 601 s of silence ends the connection with 3 messages counted; the second
    // connection adds msg(4) as the ring's third entry.
    EXPECT_TRUE(contains(out, "[reader][w]Global timeout exceeded, 3 msgs, 7 resyncs, reconnecting\n")) << out;
    EXPECT_EQ(status("num_global_timeouts"), "1");
    EXPECT_EQ(status("num_resyncs"), "7");
    EXPECT_EQ(status("last_rx_global_timeout"), std::to_string(world.now));
    auto got = drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data[1], 4) << "the reader reconnected and went on";
}

// A noisy line skips 2^31 bytes within a day: the count stays a count.
TEST_F(Reader, ResyncsPast32BitsAreReportedWhole) {
    config.gt = 30;
    // Above 2^32, so a 32-bit counter anywhere along the path would print a different number.
    world.resyncs = 5000000000ull;
    world.open_results = {0};
    world.connections = {{idle(31000)}};
    std::string out = run();
    EXPECT_TRUE(contains(out, "Global timeout exceeded, 0 msgs, 5000000000 resyncs, reconnecting\n")) << out;
    EXPECT_EQ(status("num_resyncs"), "5000000000");
}

TEST_F(Reader, ResyncsReportedForKindFiveOnly) {
    // A driver of another kind reports 7 resyncs, but the line still says 0.
    config.kind = 6;
    config.gt = 30;
    world.resyncs = 7;
    world.open_results = {0};
    world.connections = {{idle(31000)}};
    std::string out = run();
    EXPECT_TRUE(contains(out, "Global timeout exceeded, 0 msgs, 0 resyncs, reconnecting\n")) << out;
}

TEST_F(Reader, IdleTicksPublishMessageCount) {
    config.kind = 2;
    world.open_results = {0};
    std::deque<Read> reads = {msg(1), msg(2)};
    // Messages come first; the 21 short idle reads after them give the reader idle passes at which
    // it writes num_messages.
    for (int i = 0; i < 21; ++i) reads.push_back(idle(10));
    world.connections = {reads};
    // Preset so that "2" can only come from the reader writing the value during this run.
    Monitor::instance()->set("num_messages", "unset");
    run();
    EXPECT_EQ(status("num_messages"), "2");
}

TEST_F(Reader, TimestampClassFromFirstMessageOfEachConnection) {
    // SBS kinds skip the UTC-offset drop, so each connection's first message is both classed and
    // passed on.
    config.kind = 1;
    config.url = "10.0.0.9";
    world.open_results = {0, 0, 0, 0};
    world.connections = {
        {msg(1, TS_TYPE_BEAST_12MHZ), msg(2, TS_TYPE_GPS), fail()},
        {msg(3, TS_TYPE_CHILD_12MHZ), fail()},
        {msg(4, TS_TYPE_GPS), fail()},
        {msg(5, TS_TYPE_LOCAL), fail()},
    };
    run();
    // One class per connection, taken from its first message: BEAST_12MHZ gives 4, CHILD_12MHZ 5,
    // GPS 6, LOCAL 1; msg(2), the GPS message later on the first connection, adds no entry.
    EXPECT_EQ(world.classes, (std::vector<int32_t>{4, 5, 6, 1}));
    EXPECT_EQ(drain().size(), 5u) << "no UTC-offset message is dropped for SBS kinds";
}

TEST_F(Reader, TimestampClassTable) {
    // Pairs of raw ts_type value and expected class; several values, 0 among them, all map to
    // class 1.
    const std::pair<uint8_t, int32_t> rows[] = {{10, 5}, {11, 4}, {12, 3}, {13, 2}, {20, 6}, {2, 1}, {3, 1}, {0, 1}};
    for (auto r : rows) EXPECT_EQ(timestamp_class_of(r.first), r.second) << int(r.first);
}

TEST_F(Reader, UtcOffsetChangeDropsOneMessage) {
    config.kind = 2;
    world.open_results = {0};
    world.gps_offset = 18;
    world.connections = {{msg(1), msg(2), msg(3)}};
    // Raised before the run, so the first message read (kind 2) already sees it: that message is
    // dropped, and the offset from gps_utc_offset, 18, is installed.
    flag_utc_offset_changed();
    std::string out = run();
    EXPECT_TRUE(contains(out, "[reader][w]Setting new UTC offset: 18!\n"));
    EXPECT_EQ(world.utc_offsets, std::vector<int64_t>{18});
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data[1], 2);
}

TEST_F(Reader, MessagesOfOneReadGoToTheRingTogether) {
    // Marks a read so that the offset flag goes up while that read's message is being handed out.
    auto with_offset = [](Read r) {
        r.raise_offset = true;
        return r;
    };
    std::deque<Read> long_run = {msg(0)};
    std::vector<uint8_t> long_tags = {0};
    for (int i = 1; i < 200; ++i) {
        long_run.push_back(also(static_cast<uint8_t>(i)));
        long_tags.push_back(static_cast<uint8_t>(i));
    }
    struct Row {
        const char* legend;
        std::deque<Read> reads;
        std::vector<uint8_t> tags;  // in the ring, in order
        bool offset;
    };
    const Row rows[] = {
        {"a run of three, then a read of its own", {msg(1), also(2), also(3), idle(0), msg(4)}, {1, 2, 3, 4}, false},
        {"a run longer than one hand-over", long_run, long_tags, false},
        {"new offset with the run's first message", {with_offset(msg(1)), also(2), also(3)}, {2, 3}, true},
        {"new offset inside the run", {msg(1), with_offset(also(2)), also(3)}, {1, 3}, true},
        {"new offset with the run's last message", {msg(1), also(2), with_offset(also(3))}, {1, 2}, true},
    };
    world.gps_offset = 18;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        // Each row reruns the reader on the same fixture, so request flags, running, open results
        // and the recorded offsets are reset by hand.
        reader_reset_requests();
        world.running = 1;
        world.open_results = {0};
        // A Beast reader installs the offset with its first message, read
        // alone here; idle reads at the end publish the message count.
        std::deque<Read> reads = row.reads;
        reads.push_front(msg(99));
        reads.insert(reads.end(), 21, idle(0));
        world.connections = {reads};
        world.utc_offsets.clear();
        world.pending_reads = 0;
        const std::string out = run();
        std::vector<uint8_t> tags;
        for (const auto& m : drain()) tags.push_back(m.data[1]);
        EXPECT_EQ(tags, row.tags);
        size_t read = 0;
        // Counts every result-0 read, msg(99) and any dropped message included, since num_messages
        // must count them all.
        for (const Read& r : reads) read += r.result == 0 ? 1 : 0;
        EXPECT_EQ(status("num_messages"), std::to_string(read))
            << "every message read is counted, also those that install an offset";
        // msg(99) always installs one offset; rows with a raised flag install a second.
        EXPECT_EQ(world.utc_offsets.size(), row.offset ? 2u : 1u);
        size_t lines = 0;
        // Counts occurrences of the warning line, moving one past each match so that each line is
        // counted once.
        for (size_t at = 0; (at = out.find("[reader][w]Setting new UTC offset: 18!\n", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(lines, world.utc_offsets.size()) << out;
        EXPECT_GT(world.pending_reads, 0);
        // No row fills the ring, so nothing may be overwritten.
        EXPECT_EQ(ring.overwrites(), 0u);
    }
}

TEST_F(Reader, FullRingWithNobodyTakingKeepsTheNewestAndCountsTheRest) {
    // Nobody takes: after its wait for room the reader drops the oldest.
    config.ring_room_wait_ms = 1;
    // 76 more messages than the ring holds, with nobody draining it during the run.
    constexpr int kMessages = kMessageRingSlots + 76;
    std::deque<Read> reads = {msg(99), msg(0)};  // the first installs the offset
    for (int i = 1; i < kMessages; ++i) reads.push_back(also(static_cast<uint8_t>(i)));
    reads.insert(reads.end(), 21, idle(0));
    world.open_results = {0};
    world.connections = {reads};
    run();
    // Trace: messages 0 to kMessageRingSlots+75 go in, the oldest 76 are overwritten, and slot i
    // holds tag 76+i, cast to uint8_t, so tags wrap past 255 on both sides of the check.
    EXPECT_EQ(ring.overwrites(), 76u);
    const auto got = drain();
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessageRingSlots));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].data[1], static_cast<uint8_t>(76 + i)) << i;
    }
    // msg(99) is counted as well, hence the +1.
    EXPECT_EQ(status("num_messages"), std::to_string(kMessages + 1));
}

TEST_F(Reader, UnsupportedKindExits) {
    // With make_null the driver factory returns nullptr; the reader reports kind 4, calls
    // exit_process(-1) and returns -1 itself.
    config.kind = 4;
    world.make_null = true;
    std::string out = run();
    EXPECT_TRUE(contains(out, "Unsupported receiver type 4!\n"));
    EXPECT_EQ(world.exit_status, -1);
    EXPECT_EQ(result, -1);
}

TEST_F(Reader, DriverAndLinkByKind) {
    struct Row {
        const char* legend;
        int kind;
        bool dedicated;
        const char* bd;       // "--bd" in the file, or null
        bool force_local;     // force-local-time in the file
        bool out_raw;
        bool raw_record;
        // expected
        const char* init;
        bool set_options;
        int hide;
        bool tick;
        bool frame_hook;
        bool bytes_hook;
        const char* line;
    } rows[] = {
        {"beast generic", 5, false, nullptr, false, false, false, "", true, -1, true, false, false,
         "[reader][i]Connecting to Beast receiver via (tcp://127.0.0.1:30005)\n"},
        {"beast with raw output", 5, false, nullptr, true, true, false, "", true, -1, true, true, true, nullptr},
        {"beast with raw recording", 5, false, nullptr, false, false, true, "", true, -1, true, true, true, nullptr},
        {"dedicated, no --bd: hidden", 6, true, nullptr, false, false, false, "", true, 1, true, false, false, nullptr},
        {"dedicated, --bd other: hidden", 6, true, "12", false, false, false, "", true, 1, true, false, false, nullptr},
        {"dedicated, --bd code: shown", 6, true, "472615380", false, false, false, "", true, 0, true, false, false,
         nullptr},
        {"tessal: no option letters", 7, true, nullptr, false, false, false, "", false, 1, true, false, false, nullptr},
        {"microADSB", 8, false, nullptr, false, true, false, "#43-02-\r", false, -1, false, true, true,
         "[reader][i]Connecting to microADSB receiver via (tcp://127.0.0.1:30005)\n"},
        {"microADSB, recording alone installs nothing", 8, false, nullptr, false, false, true, "#43-02-\r", false, -1,
         false, false, false, nullptr},
        {"SBS USB", 2, false, nullptr, false, true, false, "", false, -1, false, false, false,
         "[reader][i]Connecting to SBS1 receiver via USB (tcp://127.0.0.1:30005)\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        // SetUp is rerun by hand for each row to restore config and the w pointer; TearDown at the
        // end of the row clears ArgsData so "--bd" and force-local-time stay with their own row.
        SetUp();
        config.kind = r.kind;
        config.dedicated = r.dedicated;
        config.out_raw = r.out_raw;
        config.raw_record = r.raw_record;
        if (r.bd) ArgsData::instance()->config["--bd"] = r.bd;
        if (r.force_local) ArgsData::instance()->config["force-local-time"] = "";
        std::string out = run();
        EXPECT_EQ(world.made_kind, r.kind);
        EXPECT_EQ(world.made_init, r.init);
        // open_results is never filled here, so the first open_link call records the link, clears
        // running and fails, which leaves exactly one link.
        ASSERT_EQ(world.links.size(), 1u);
        const auto& l = world.links[0];
        EXPECT_EQ(l.kind, r.kind);
        EXPECT_EQ(l.url, config.url);
        EXPECT_EQ(l.set_options, r.set_options);
        if (r.set_options) {
            EXPECT_EQ(l.options, "CEG");
        }
        EXPECT_EQ(l.hide_timestamps, r.hide);
        EXPECT_EQ(l.force_local_time, r.force_local);
        EXPECT_EQ(l.set_tick, r.tick);
        // These rows show that the hooks are installed for a Beast with raw output or raw
        // recording, and for microADSB only with raw output.
        EXPECT_EQ(l.frame_hook != nullptr, r.frame_hook);
        EXPECT_EQ(l.bytes_hook != nullptr, r.bytes_hook);
        if (r.line) {
            EXPECT_TRUE(contains(out, r.line)) << out;
        }
        TearDown();
        // World is shared across rows, so the recorded links and the running flag must be reset
        // for the next row.
        world.links.clear();
        world.running = 1;
    }
}

TEST_F(Reader, SbsTcpResolvesNamesAndCopiesAddresses) {
    config.kind = 1;
    config.sbs_type = 3;
    config.sbs_port = 10001;
    world.resolvable["sbs.local"] = true;
    struct Row {
        const char* legend;
        const char* host;
        const char* expect_line;
        bool opened;
    } rows[] = {
        {"dotted address", "192.168.7.20", "[reader][i]Connecting to SBS3 receiver on 192.168.7.20:10001\n", true},
        {"name", "sbs.local", "[reader][i]Resolving IP address for sbs.local\n", true},
        {"unresolved name", "nowhere.invalid", "[reader][e]Could not resolve nowhere.invalid\n", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        world.links.clear();
        world.running = 1;
        world.open_results.clear();
        config.url = r.host;
        // The unresolved host never reaches the link: stop after one pass.
        if (!r.opened) world.sleeps = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        reader_hooks_t h = scripted_hooks();
        // An unresolved host never reaches open_link, so the sleep after the failed attempt is the
        // place that stops the reader.
        if (!r.opened) h.sleep_s = [](unsigned) { w->running = 0; };
        reader_run(config, h);
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(out, r.expect_line)) << out;
        if (r.opened) {
            ASSERT_EQ(world.links.size(), 1u);
            EXPECT_TRUE(world.links[0].sbs3);
            EXPECT_EQ(world.links[0].port, 10001);
            // A name is replaced by the resolved address; a dotted address is passed through
            // unchanged.
            EXPECT_EQ(world.links[0].address, std::string(r.host) == "sbs.local" ? "10.1.2.3" : r.host);
        } else {
            EXPECT_TRUE(world.links.empty());
            EXPECT_TRUE(contains(out, "[reader][e]Could not connect to nowhere.invalid\n"));
        }
    }
}

TEST_F(Reader, PeriodicStatusValues) {
    config.kind = 2;
    config.dedicated = false;
    world.open_results = {0};
    world.now = 86400 * 100 + 500;
    // Connection starts at now; a message at now + 10 publishes.
    world.connections = {{msg(1), idle(10000), msg(2), msg(3)}};
    Monitor::instance()->set("local_tods", "unset");
    run();
    // Published when msg(2) arrives with a count of 2; msg(3) follows with no clock movement and
    // publishes nothing new.
    EXPECT_EQ(status("num_messages"), "2");
    // now % 86400 is 500, and idle(10000) moves the clock 10 s, so the value published with msg(2)
    // is 510.
    EXPECT_EQ(status("local_tods"), "510");
    EXPECT_EQ(status("gps_tods"), "0");
}

// GPS stamping: the GPS time state last saw `gps_seconds` (receiver scale)
// with `offset`; the message carries a UTC second of day a little later.
TEST(GpsStamp, SecondsFromGpsTimeAndSecondOfDay) {
    const int32_t day = 86400 * 20000;  // a UTC midnight
    struct Row {
        const char* legend;
        int32_t gps_seconds;
        int32_t offset;
        uint32_t sod;
        int64_t expect;
    } rows[] = {
        {"midday, offset 18", day + 43200 + 18, 18, 43205, day + 43205},
        {"last 18 s before UTC midnight, offset 18", day + 86390 + 18, 18, 86392, day + 86392},
        {"receiver in UTC across midnight", day + 86395, 0, 3, day + 86400 + 3},
        {"GPS scale across UTC midnight", day + 86395 + 18, 18, 2, day + 86400 + 2},
        {"same second", day + 100, 0, 100, day + 100},
        {"29 s later", day + 100, 0, 129, day + 129},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        // Example, "GPS scale across UTC midnight": day+86395+18 minus offset 18 is 23:59:55 UTC;
        // sod 2 is less than 86395, so the result moves to the next day, day+86400+2.
        EXPECT_EQ(gps_stamp_seconds(r.gps_seconds, r.offset, r.sod), r.expect);
    }
}

TEST_F(Reader, GpsStampingOnDedicatedPlatform) {
    const int32_t day = 86400 * 20000;
    config.kind = 2;  // no UTC-offset message to drop
    config.dedicated = true;
    world.gps_enabled = true;
    world.gps_valid = true;
    world.gps_offset = 18;
    world.gps_seconds = day + 86390 + 18;  // 23:59:50 UTC
    world.open_results = {0};
    // msg(1) is 2 s after the GPS reference 86390 and within the 29 s rule; nsec 123456789 becomes
    // 123456 µs, truncated.
    world.connections = {{msg(1, TS_TYPE_GPS, 86392, 123456789), msg(2, TS_TYPE_GPS, 86300, 5)}};
    // One request, so the system clock is set only once, from the first GPS-stamped message.
    request_gps_time_set();
    std::string out = run();
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rx_sec, day + 86392);
    EXPECT_EQ(got[0].rx_usec, 123456);
    ASSERT_EQ(world.clock_sets.size(), 1u);
    EXPECT_EQ(world.clock_sets[0].tv_sec, day + 86392);
    EXPECT_EQ(world.clock_sets[0].tv_usec, 123456);
    EXPECT_TRUE(contains(out, "[time][i]Set system time\n"));
    // 86300 is before the reference: GPS time is dropped for the program clock.
    EXPECT_TRUE(contains(out, "[reader][w]GPS time invalid, switching to system time!\n"));
    // Once GPS time is dropped, rx comes from clock_now_tv; no read moved the clock, so it equals
    // the start values.
    EXPECT_EQ(got[1].rx_sec, static_cast<int32_t>(world.now));
    EXPECT_EQ(got[1].rx_usec, world.now_usec);
}

TEST_F(Reader, NoGpsStampingOffDedicatedPlatformOrWhenSwitchedOff) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "not dedicated" : "gps-time off");
        SetUp();
        config.kind = 2;
        // Variant 0 has GPS time on but is not dedicated; variant 1 is dedicated but has it off;
        // in both the stamp comes from the system clock and the clock is never set.
        config.dedicated = variant == 1;
        world.gps_enabled = variant == 0;
        world.gps_valid = true;
        world.gps_seconds = 86400 * 20000 + 100;
        world.open_results = {0};
        world.connections = {{msg(1, TS_TYPE_GPS, 101, 0)}};
        world.running = 1;
        request_gps_time_set();
        run();
        auto got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rx_sec, static_cast<int32_t>(world.now));
        EXPECT_TRUE(world.clock_sets.empty());
        TearDown();
    }
}

TEST(ReaderSettings, DisplayNameByKind) {
    const std::pair<int, const char*> rows[] = {{1, "SBSX-TCP"}, {2, "SBSX-USB"}, {5, "Mode-S Beast"}, {6, "Radarcape"},
                                                {7, "Tessal"},   {8, "microADSB"}};
    // Kind 5 expects the same string passed as the second argument; the other kinds expect their
    // own names.
    for (auto r : rows) EXPECT_STREQ(reader_display_name(r.first, "Mode-S Beast"), r.second) << r.first;
}
