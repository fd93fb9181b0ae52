// The list upload and the overlap filter on a link that keeps what it sends
// (the data sink's buffer, so nothing leaves the process): batch sizes and
// their time windows, byte 31, the age limit, the filter's hold-back, its
// request and reply, failed sends, the statistics hand-off and the status
// values of a list.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fakes/feed_wire.h"
#include "service/feed_session.h"
#include "service/feed_upload.h"
#include "service/feed_upload_fixture.h"
#include "service/service_link.h"
#include "service/stats_uploader.h"
#include "support/monitor_value.h"

using namespace feed_upload_test;

namespace {

// Each test starts with the feed clock pinned at kStart and with the extended, filtering and
// stats_started flags cleared. The fixture link is in HTTP mode, so everything sent stays in its
// buffer. The filter's last request time equals the pinned monotonic time, so no filter request is
// due until a test moves last_ns back.
class FeedUpload : public feed_test::FeedFixture {
protected:
    void SetUp() override {
        FeedFixture::SetUp();
        FeedClock::now = kStart;
        // The upload reads time through pinned_feed_clock, so tests steer ages, expiries and batch
        // times by assigning FeedClock::now.
        feed_set_clock(pinned_feed_clock);
        g_feed_state.extended = 0;
        g_feed_state.filtering = 0;
        g_feed_state.stats_started = 0;
        link_.set_http_mode("k", 65536);
        filter_.last_ns = feed_test::Pins::mono_ns.load();
    }
    void TearDown() override {
        // The clock hook and the three flags are global, so they are reset here to keep later
        // tests in the same process from inheriting them.
        feed_set_clock(nullptr);
        g_feed_state.extended = 0;
        g_feed_state.filtering = 0;
        g_feed_state.stats_started = 0;
        FeedFixture::TearDown();
    }

    // Uploads as a session over TCP would; the link keeps the bytes.
    feed_upload_counts_t upload(const feed_ac_map& list, cServiceLink* link = nullptr) {
        feed_upload_counts_t c;
        cServiceLink& l = link != nullptr ? *link : link_;
        // printed captures what the call writes, and output_ is overwritten on each call, so a
        // test sees only the report of its last upload.
        output_ = printed([&] { c = feed_upload_list(l, filter_, list, kFeedModeTcp, "[feed]"); });
        return c;
    }
    // Reads only the fixture link; tests that upload to their own link split that link's buffer
    // themselves.
    std::vector<feed_wire::message> sent() const {
        return feed_wire::split(link_.http_buffer().data(), link_.http_buffer().size());
    }
    std::vector<feed_wire::batch> batches() const { return feed_wire::batches_of(sent()); }
    // Type 41 is the message kind FilterRequest treats as a filter request.
    std::vector<feed_wire::message> filter_requests() const {
        std::vector<feed_wire::message> out;
        for (const auto& m : sent())
            if (m.type == 41) out.push_back(m);
        return out;
    }
    // Replaces any entry already stored for id; expiry is in feed clock seconds, compared with
    // FeedClock::now.
    void hold_back(uint32_t id, int64_t expiry, uint32_t skips = 0, uint8_t seen = 0) {
        feed_filter_entry_t e;
        e.expiry = expiry;
        e.skips = skips;
        e.position_seen = seen;
        filter_.map[id] = e;
    }

    cServiceLink link_;
    feed_filter_state_t filter_;
    std::string output_;
};

// Records per batch in send order, so a whole batching compares in one assertion, for example {40,
// 40, 20}.
std::vector<size_t> sizes(const std::vector<feed_wire::batch>& b) {
    std::vector<size_t> v;
    for (const auto& x : b) v.push_back(x.records.size());
    return v;
}

}  // namespace

// 100 aircraft go out as 40, 40 and 20 records of type 32, or in the extended mode as five batches
// of 20 records of type 38. The subtype counts the batches from 1.
TEST_F(FeedUpload, BatchesOfFortyOrTwentyWithExtensionBlocks) {
    struct row_t {
        const char* legend;
        uint8_t extended;
        std::vector<size_t> sizes;
        uint8_t type;
    };
    for (const row_t& row : std::vector<row_t>{
             {"normal", 0, {40, 40, 20}, 32},
             {"extended", 1, {20, 20, 20, 20, 20}, 38},
         }) {
        SCOPED_TRACE(row.legend);
        // A new link for each row keeps the second row's batches out of the first row's buffer.
        cServiceLink link;
        link.set_http_mode("k", 65536);
        g_feed_state.extended = row.extended;
        const feed_ac_map list = list_of(fleet(100, kStart));
        const feed_upload_counts_t c = upload(list, &link);
        EXPECT_EQ(c.r, 1);
        EXPECT_EQ(c.queued, 100u);
        EXPECT_EQ(c.packets, row.sizes.size());
        EXPECT_EQ(c.stale, 0u);
        // The report gives the queued count, then the filtered count ("3,1" when one record is
        // held back).
        EXPECT_EQ(output_, "[feed][i]sent 100,0 AC\n");

        const auto b = feed_wire::batches_of(feed_wire::split(link.http_buffer().data(), link.http_buffer().size()));
        ASSERT_EQ(sizes(b), row.sizes);
        // The fleet's identities are expected to start at 0x400000 and rise by one, and records go
        // out in that ascending key order across batch boundaries.
        uint32_t next = 0x400000;
        for (size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i].type, row.type);
            EXPECT_EQ(b[i].subtype, i + 1) << "the batch sequence";
            EXPECT_EQ(b[i].count(), row.sizes[i]);
            // Every record was seen at kStart with no microseconds, so each batch's earliest time
            // is kStart's second of the day and 0 ms.
            EXPECT_EQ(b[i].day_seconds(), static_cast<uint32_t>(kStart % 86400));
            EXPECT_EQ(b[i].milliseconds(), 0u);
            for (size_t k = 0; k < b[i].records.size(); ++k) {
                const auto& r = b[i].records[k];
                EXPECT_EQ(r.identity, next++) << "ascending key order";
                EXPECT_EQ(r.offset, 0);
                EXPECT_EQ(r.callsign, "TEST123");
                EXPECT_EQ(r.altitude_ft, 35000);
                const feed_ac_record& stored = list.at(feed_key(r.identity));
                EXPECT_EQ(r.raw, std::vector<uint8_t>(stored.bytes, stored.bytes + 32));
                if (row.extended) {
                    // In the extended mode each record also carries bytes 56 to 87 of its stored
                    // record as a separate block, beside the first 32 bytes in raw.
                    EXPECT_EQ(b[i].ext[k], std::vector<uint8_t>(stored.bytes + 56, stored.bytes + 88));
                }
            }
        }
        // feed_last_sent holds the number of records queued from the last list.
        EXPECT_EQ(feed_last_sent(), 100u);
    }
}

// Byte 31 of each record sent: its last-seen time after the batch's
// earliest, in 50-ms units; a record more than 12.75 s from either end of
// the window starts the next batch.
TEST_F(FeedUpload, TimeWindowAndByte31) {
    struct row_t {
        const char* legend;
        std::vector<std::pair<time_t, long>> seen;  // in key order: seconds after the start, microseconds
        std::vector<std::vector<int>> offsets;      // per batch
        std::vector<std::pair<uint32_t, uint32_t>> start;  // per batch: earliest second after the start, ms
    };
    // Example rows: seen at 5, 0 and 12.75 s gives the earliest 0 and offsets 5 / 0.05 = 100, 0
    // and 12.75 / 0.05 = 255. Seen at 0.5, 10, 4 and 0.6 s gives offsets 0, 190, 70 and 2 from 0.5
    // s, so the batch starts at 0 s 500 ms.
    for (const row_t& row : std::vector<row_t>{
             {"0, 5 and 13 s", {{0, 0}, {5, 0}, {13, 0}}, {{0, 100}, {0}}, {{0, 0}, {13, 0}}},
             {"an earlier record widens the window", {{5, 0}, {0, 0}, {12, 750000}}, {{100, 0, 255}}, {{0, 0}}},
             {"earlier by more than 12.75 s", {{13, 0}, {0, 0}}, {{0}, {0}}, {{13, 0}, {0, 0}}},
             {"within the window it stays", {{0, 500000}, {10, 0}, {4, 0}, {0, 600000}},
              {{0, 190, 70, 2}}, {{0, 500}}},
             {"12.76 s after the earliest", {{0, 0}, {12, 760000}}, {{0}, {0}}, {{0, 0}, {12, 760}}},
         }) {
        SCOPED_TRACE(row.legend);
        link_.close();
        link_.set_http_mode("k", 65536);
        cServiceLink link;
        link.set_http_mode("k", 65536);
        // Now is 14 s after kStart, so even a record seen at kStart is 14 s old and not stale, and
        // only the window splits batches.
        FeedClock::now = kStart + 14;
        std::vector<feed_ac_record> records;
        for (size_t i = 0; i < row.seen.size(); ++i)
            records.push_back(record(0x100 + static_cast<uint32_t>(i), kStart + row.seen[i].first, row.seen[i].second));
        upload(list_of(records), &link);
        const auto b = feed_wire::batches_of(feed_wire::split(link.http_buffer().data(), link.http_buffer().size()));
        ASSERT_EQ(b.size(), row.offsets.size());
        for (size_t i = 0; i < b.size(); ++i) {
            std::vector<int> got;
            for (const auto& r : b[i].records) got.push_back(r.offset);
            EXPECT_EQ(got, row.offsets[i]) << "batch " << i;
            // Bit 14 is shared by the seconds and the milliseconds' 512.
            const uint32_t second = static_cast<uint32_t>((kStart + row.start[i].first) % 86400);
            // For the 0.5 s row this is 4 | 250 << 6 | second << 14: the record count in the low 6
            // bits, then half the milliseconds.
            const uint32_t word = static_cast<uint32_t>(b[i].records.size()) | (row.start[i].second / 2) << 6 |
                                  second << 14;
            EXPECT_EQ(b[i].time_word, word) << "batch " << i;
        }
    }
}

TEST_F(FeedUpload, RecordsOlderThanFifteenSecondsAreStale) {
    struct row_t {
        const char* legend;
        int age;
        uint32_t queued, stale;
    };
    // The age limit is inclusive: 15 s old is still sent, 16 s is stale. A last-seen time after
    // now counts as fresh.
    for (const row_t& row : std::vector<row_t>{
             {"15 s old: sent", 15, 1, 0},
             {"16 s old: stale", 16, 0, 1},
             {"seen now", 0, 1, 0},
             {"seen after now", -3, 1, 0},
         }) {
        SCOPED_TRACE(row.legend);
        FeedClock::now = kStart + 100;
        const feed_upload_counts_t c = upload(list_of({record(0x4CA1B2, kStart + 100 - row.age)}));
        EXPECT_EQ(c.queued, row.queued);
        EXPECT_EQ(c.stale, row.stale);
        EXPECT_EQ(c.r, 1);
        // A list of stale records only is not reported.
        EXPECT_EQ(output_, row.queued ? "[feed][i]sent 1,0 AC\n" : "");
    }
}

TEST_F(FeedUpload, TrailingStaleAndHeldBackRecordsDoNotStopTheBatchBeforeThem) {
    FeedClock::now = kStart + 20;
    // Identities 0x100 to 0x102 are seen now. The 0x200 records sort after them, so the stale and
    // held-back ones come last in key order.
    std::vector<feed_ac_record> r = fleet(3, kStart + 20, 0x100);
    // 20 s old against now = kStart + 20, beyond the 15 s limit.
    r.push_back(record(0x200, kStart));  // stale
    r.push_back(record(0x201, kStart + 20));
    r.push_back(record(0x202, kStart + 1));  // stale
    hold_back(0x201, kStart + 100);
    const feed_upload_counts_t c = upload(list_of(r));
    EXPECT_EQ(c.queued, 3u);
    EXPECT_EQ(c.filtered, 1u);
    EXPECT_EQ(c.stale, 2u);
    EXPECT_EQ(sizes(batches()), std::vector<size_t>{3});
    EXPECT_EQ(output_, "[feed][i]sent 3,1 AC\n");
}

// A send that fails ends the list: what follows is dropped, the report,
// the statistics and the status values still happen.
TEST_F(FeedUpload, AFailedSendDropsTheRestOfTheList) {
    struct row_t {
        const char* legend;
        std::vector<feed_ac_record> records;
        uint32_t queued;
    };
    // In the second row now is kStart, so the record 13 s old is not stale. It is 13 s before the
    // other one, more than 12.75 s, so it closes a one-record batch, and that send fails.
    for (const row_t& row : std::vector<row_t>{
             {"the first full batch", fleet(100, kStart), 40},
             {"the batch closed by the window", {record(0x100, kStart - 13), record(0x101, kStart)}, 1},
         }) {
        SCOPED_TRACE(row.legend);
        // The monitor must be set for the status values to be readable afterwards.
        feed_set_monitor(Monitor::instance());
        stats_reset_state(false);
        // With stats_started set, the records of the failed batch are still expected in the
        // collector.
        g_feed_state.stats_started = 1;
        cServiceLink no_socket;  // TCP without a connection: every send fails
        const feed_upload_counts_t c = upload(list_of(row.records), &no_socket);
        EXPECT_LT(c.r, 0);
        // Only one batch is attempted; the remaining records of the list are neither sent nor
        // counted.
        EXPECT_EQ(no_socket.batches_sent(), 1u) << "nothing after the failed send";
        EXPECT_EQ(c.packets, 1u);
        EXPECT_EQ(c.queued, row.queued);
        EXPECT_EQ(output_, "[feed][i]sent " + std::to_string(row.queued) + ",0 AC\n");
        EXPECT_EQ(testing_support::monitor_value("feed_last_ac_sent_num"), std::to_string(row.queued));
        EXPECT_EQ(stats_collection(stats_current_index()).size(), row.queued) << "the failed batch went to statistics";
        // Statistics, flag and monitor are reset so the next row and later tests start empty.
        stats_reset_state(false);
        g_feed_state.stats_started = 0;
        feed_set_monitor(nullptr);
    }
}

TEST_F(FeedUpload, StatusValuesAndTheListTime) {
    feed_set_monitor(Monitor::instance());
    FeedClock::now = kStart + 7;
    // After the advance, last_list_ns must equal the pinned monotonic time, while the sent time
    // below comes from the feed clock.
    feed_test::advance_seconds(3);
    upload(list_of(fleet(5, kStart + 7)));
    EXPECT_EQ(testing_support::monitor_value("feed_last_ac_sent_num"), "5");
    EXPECT_EQ(testing_support::monitor_value("feed_last_ac_sent_time"), std::to_string(kStart + 7));
    EXPECT_EQ(feed_last_sent(), 5u);
    EXPECT_EQ(g_feed_state.last_list_ns.load(), feed_test::Pins::mono_ns.load());
    // An empty list is a list sent too.
    upload(feed_ac_map());
    // The empty list resets the last sent count and the status value to 0 but prints no report.
    EXPECT_EQ(feed_last_sent(), 0u);
    EXPECT_EQ(testing_support::monitor_value("feed_last_ac_sent_num"), "0");
    EXPECT_EQ(output_, "");
}

// Sent and held-back records reach the statistics collector once each,
// only while the uploader was started.
TEST_F(FeedUpload, RecordsGoToTheStatisticsCollector) {
    // Runs once started and once not; statistics are reset at the start of each row so counts do
    // not carry over.
    for (uint8_t started : {1, 0}) {
        SCOPED_TRACE(started ? "started" : "not started");
        stats_reset_state(false);
        g_feed_state.stats_started = started;
        // 41 aircraft with 0x100 held back: 40 sent plus 1 held back, and all 41 are expected in
        // the collector once each.
        std::vector<feed_ac_record> r = fleet(41, kStart, 0x100);
        hold_back(0x100, kStart + 50);
        upload(list_of(r));
        const stats_map_t& m = stats_collection(stats_current_index());
        EXPECT_EQ(m.size(), started ? 41u : 0u);
        for (const auto& kv : m) EXPECT_EQ(kv.second.records, 1) << std::hex << kv.first;
        // Clears the held-back entry before the next row.
        filter_.map.clear();
    }
    stats_reset_state(false);
}

// A filter entry holds its aircraft back until the feed clock reaches its
// expiry.
TEST_F(FeedUpload, HeldBackUntilTheEntryExpires) {
    struct row_t {
        const char* legend;
        time_t now;
        bool held;
    };
    for (const row_t& row : std::vector<row_t>{
             {"a second before the expiry", kStart + 999, true},
             {"at the expiry", kStart + 1000, false},
             {"past it", kStart + 1001, false},
         }) {
        SCOPED_TRACE(row.legend);
        filter_.map.clear();
        // The expiry is kStart + 1000 and the record is seen at the row's now, so only the expiry
        // decides whether it is held.
        hold_back(0x4CA1B2, kStart + 1000);
        FeedClock::now = row.now;
        const feed_upload_counts_t c = upload(list_of({record(0x4CA1B2, row.now)}));
        EXPECT_EQ(c.filtered, row.held ? 1u : 0u);
        EXPECT_EQ(c.queued, row.held ? 0u : 1u);
        // At or past the expiry the entry is gone and the record is sent. While held, the entry
        // stays and its counters are updated.
        EXPECT_EQ(filter_.map.count(0x4CA1B2), row.held ? 1u : 0u);
        if (row.held) {
            // Each held record counts one skip and sets position_seen from the record's position.
            EXPECT_EQ(filter_.map[0x4CA1B2].skips, 1u);
            EXPECT_EQ(filter_.map[0x4CA1B2].position_seen, 1);
            EXPECT_EQ(output_, "[feed][i]sent 0,1 AC\n");
        }
    }
}

TEST(FeedFilter, PositionSeen) {
    struct row_t {
        const char* legend;
        float lat, lon;
        bool no_position;
        uint8_t seen;
    };
    for (const row_t& row : std::vector<row_t>{
             {"both within 0.0001", 0.00005f, 0.00005f, false, 0},
             {"latitude 0.001", 0.001f, 0.0f, false, 1},
             {"longitude -0.001", 0.0f, -0.001f, false, 1},
             {"negative, within", -0.00009f, 0.00009f, false, 0},
             {"a stored 0.0001 lies just below it", 0.0001f, 0.0001f, false, 0},
             {"no current position", 52.0f, 4.0f, true, 0},
         }) {
        SCOPED_TRACE(row.legend);
        // A zeroed record has latitude and longitude 0 and byte 29 = 0; the floats go in at
        // offsets 6 and 10 in host byte order.
        uint8_t wire[32] = {};
        std::memcpy(wire + 6, &row.lat, 4);
        std::memcpy(wire + 10, &row.lon, 4);
        // Byte 29 = 2 is the no-position case: the result is 0 even for a position far from zero.
        if (row.no_position) wire[29] = 2;
        EXPECT_EQ(feed_position_seen(wire), row.seen);
    }
}

// The request names the held-back aircraft the station still receives: at
// most 350, the lowest identities, bit 24 where it had a position; only
// when filtering, nothing pending and 60 s since the last request.
TEST_F(FeedUpload, FilterRequest) {
    struct row_t {
        const char* legend;
        uint8_t filtering;
        bool pending;
        int since_last;       // seconds since the last request
        uint32_t held;        // aircraft held back in this list
        size_t counted_only;  // entries counted before, no record now
        int words;            // -1: no request
    };
    for (const row_t& row : std::vector<row_t>{
             {"400 held back: the 350 lowest", 1, false, 60, 400, 0, 350},
             {"none counted: an empty request", 1, false, 60, 0, 0, 0},
             {"earlier counts are reported too", 1, false, 61, 1, 2, 3},
             {"59 s since the last", 1, false, 59, 3, 0, -1},
             {"a request pending", 1, true, 100, 3, 0, -1},
             {"filtering off", 0, false, 100, 3, 0, -1},
         }) {
        SCOPED_TRACE(row.legend);
        cServiceLink link;
        link.set_http_mode("k", 65536);
        filter_.map.clear();
        g_feed_state.filtering = row.filtering;
        filter_.pending = row.pending;
        // Moves the last request since_last seconds back from the pinned monotonic time. 59 s
        // gives no request and 60 s does.
        filter_.last_ns = feed_test::Pins::mono_ns.load() - row.since_last * 1000000000LL;
        FeedClock::now = kStart;
        std::vector<feed_ac_record> records;
        // Identities from high to low as entered; odd ones without a position.
        for (uint32_t i = 0; i < row.held; ++i) {
            // Identities fall by 2 from 0x800000. Odd i get position 0,0, so their words lack bit
            // 24 (0x1000000).
            const uint32_t id = 0x800000 - 2 * i;
            records.push_back(i % 2 ? record(id, kStart, 0, 0.0, 0.0) : record(id, kStart));
            hold_back(id, kStart + 90);
        }
        // Entries with no record in this list, skips 2 and position_seen 1: they are still
        // reported, with bit 24 set.
        for (size_t i = 0; i < row.counted_only; ++i) hold_back(0x100 + static_cast<uint32_t>(i), kStart + 90, 2, 1);
        // One record that is sent, so that the list is reported.
        records.push_back(record(0x50, kStart));
        upload(list_of(records), &link);

        std::vector<feed_wire::message> requests;
        for (const auto& m : feed_wire::split(link.http_buffer().data(), link.http_buffer().size()))
            if (m.type == 41) requests.push_back(m);
        if (row.words < 0) {
            EXPECT_TRUE(requests.empty());
            // Without a request, the pending flag keeps the value the row set.
            EXPECT_EQ(filter_.pending, row.pending);
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].payload.size(), 4u * static_cast<size_t>(row.words));
        EXPECT_TRUE(filter_.pending);
        // A request marks the filter pending and stamps last_ns with the current monotonic time.
        EXPECT_EQ(filter_.last_ns, feed_test::Pins::mono_ns.load());
        // Expected: every counted identity ascending, at most 350.
        std::map<uint32_t, uint32_t> want;
        for (size_t i = 0; i < row.counted_only; ++i) want[0x100 + static_cast<uint32_t>(i)] = 0x1000000;
        for (uint32_t i = 0; i < row.held; ++i) want[0x800000 - 2 * i] = i % 2 ? 0 : 0x1000000;
        std::vector<uint32_t> expected;
        for (const auto& kv : want)
            if (expected.size() < 350) expected.push_back(kv.first | kv.second);
        EXPECT_EQ(feed_wire::words(requests[0].payload), expected);
    }
}

// A reply replaces the whole map with its whole words; an empty one only
// ends the wait.
TEST_F(FeedUpload, FilterReply) {
    struct row_t {
        const char* legend;
        std::vector<uint8_t> payload;
        std::vector<uint32_t> ids;
    };
    // The payload is read as little-endian 32-bit words: B2 A1 4C 00 gives 0x4CA1B2, and the 2
    // trailing bytes are ignored. With 3 bytes there is no whole word, so the map ends empty.
    for (const row_t& row : std::vector<row_t>{
             {"6 bytes: one identity", {0xB2, 0xA1, 0x4C, 0x00, 0x99, 0x99}, {0x4CA1B2}},
             {"3 bytes", {1, 2, 3}, {}},
             {"no payload", {}, {}},
             {"two identities", {1, 0, 0, 0, 2, 0, 0, 0}, {1, 2}},
         }) {
        SCOPED_TRACE(row.legend);
        filter_.map.clear();
        // In every row this entry is gone afterwards, even when the reply names nothing.
        hold_back(0x777777, kStart + 5, 3, 1);
        filter_.pending = true;
        svc::service_msg_t m;
        svc::msg_init(m, svc::PT_OVERLAP, 7, static_cast<uint16_t>(row.payload.size()));
        if (!row.payload.empty()) std::memcpy(m.payload(), row.payload.data(), row.payload.size());
        output_ = printed([&] { feed_filter_reply(filter_, m, kStart + 10, "[feed]"); });
        EXPECT_FALSE(filter_.pending);
        EXPECT_EQ(filter_.map.size(), row.ids.size());
        for (uint32_t id : row.ids) {
            ASSERT_EQ(filter_.map.count(id), 1u);
            // The new expiry is the reply's time plus 90 s: kStart + 10 + 90.
            EXPECT_EQ(filter_.map[id].expiry, kStart + 100);
            EXPECT_EQ(filter_.map[id].skips, 0u);
            EXPECT_EQ(filter_.map[id].position_seen, 0);
        }
        EXPECT_EQ(output_, row.ids.empty() ? ""
                                           : "[feed][i]filtering out " + std::to_string(row.ids.size()) +
                                                 " overlapping AC (saving bandwidth)\n");
    }
}

TEST_F(FeedUpload, PurgeRemovesWhatExpiredBeforeNow) {
    hold_back(1, kStart + 99);
    hold_back(2, kStart + 100);
    hold_back(3, kStart + 101);
    // Only expiries before now go: 99 is removed, while 100, equal to now, and 101 stay.
    feed_filter_purge(filter_.map, kStart + 100);
    EXPECT_EQ(filter_.map.count(1), 0u);
    EXPECT_EQ(filter_.map.count(2), 1u);
    EXPECT_EQ(filter_.map.count(3), 1u);
}
