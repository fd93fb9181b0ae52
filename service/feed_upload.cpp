/*
 * Sends one handed-over aircraft map to the feed server and keeps the station's side of the
 * overlap filter. feed_upload_list walks the map in key order: it drops stale records, asks
 * held_back whether the filter map holds a record back, and otherwise adds it to a batch_t. The
 * batch is sent when it fills or when a record's last-seen time would stretch its window too far.
 * send() stamps each record's 50-ms offset into the copied bytes before the link call. The filter
 * map is written by feed_filter_reply, counted into by held_back, and turned by
 * feed_filter_request_words into the request that report sends.
 */
#include "service/feed_upload.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/monitor.h"
#include "foundation/time_values.h"
#include "service/feed_session.h"
#include "service/program_clock.h"
#include "service/service_link.h"
#include "service/stats.h"

using namespace feed_upload;

namespace {

constexpr size_t kWire = feed_layout::kWireSize;

// Seconds at kLastSeen and microseconds in the four bytes after them.
struct timeval last_seen(const feed_ac_record& r) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(get_le32(r.bytes + feed_layout::kLastSeen));
    tv.tv_usec = static_cast<suseconds_t>(get_le32(r.bytes + feed_layout::kLastSeen + 4));
    return tv;
}

bool stats_on() { return g_feed_state.stats_started.load() != 0; }

// One batch being filled: the wire records, their extension blocks and
// their last-seen times, which give byte 31 once the batch's earliest time
// is known.
class batch_t {
public:
    // The extended capacity is 20 because ext_ holds only 20 blocks, while records_ and seen_ hold
    // 40.
    batch_t(cServiceLink& link, feed_upload_counts_t& counts, bool extended)
        : link_(link), counts_(counts), extended_(extended), cap_(extended ? kBatchRecordsExt : kBatchRecords) {}

    size_t size() const { return n_; }
    bool full() const { return n_ == cap_; }

    // Widens the window to t, or says (false) that t does not fit it.
    bool fits(const struct timeval& t) {
        if (n_ == 0) {
            min_ = max_ = t;
        } else if (tv_greater(&t, &max_)) {
            if (tv_diff_cs(&t, &min_) > static_cast<uint32_t>(kWindowCs)) return false;
            max_ = t;
        } else if (tv_less(&t, &min_)) {
            if (tv_diff_cs(&max_, &t) > static_cast<uint32_t>(kWindowCs)) return false;
            min_ = t;
        }
        return true;
    }

    // Call after fits() accepted t.
    void add(const feed_ac_record& r, const struct timeval& t) {
        std::memcpy(records_ + n_ * kWire, r.bytes, kWire);
        if (extended_) std::memcpy(ext_ + n_ * kWire, r.bytes + feed_layout::kExtension, kWire);
        seen_[n_] = t;
        ++n_;
    }

    // Sends and empties the batch; the send's result.
    int send() {
        counts_.packets += 1;
        counts_.queued += static_cast<uint32_t>(n_);
        const int32_t day_seconds = static_cast<int32_t>(static_cast<int64_t>(min_.tv_sec) % 86400);
        const cDayTime d(day_seconds, static_cast<int32_t>(min_.tv_usec / 1000), static_cast<int32_t>(n_));
        for (size_t i = 0; i < n_; ++i) {
            // Every added record passed fits, so its distance is at most 1275 cs and its offset at
            // most 255. A record seen 3.47 s after the minimum gets 347/5 = 69.
            const uint32_t offset = tv_diff_cs(&seen_[i], &min_) / 5;
            records_[i * kWire + feed_layout::kTimeOffset] = static_cast<uint8_t>(offset > 255 ? 255 : offset);
        }
        const int r = extended_ ? link_.send_aircraft_ext(records_, ext_, d) : link_.send_aircraft(records_, d);
        // What was meant to go out counts for the statistics either way.
        if (stats_on()) stats_add_positions(records_, static_cast<int>(n_));
        // The count is reset even after a failed send. The old window is left in place, but the
        // next fits call finds n_ at 0 and reopens it.
        n_ = 0;
        return r;
    }

private:
    cServiceLink& link_;
    feed_upload_counts_t& counts_;
    const bool extended_;
    const size_t cap_;
    size_t n_ = 0;
    struct timeval min_ = {0, 0}, max_ = {0, 0};
    uint8_t records_[kBatchRecords * kWire];
    uint8_t ext_[kBatchRecordsExt * kWire];
    struct timeval seen_[kBatchRecords];
};

// The record is held back by the filter: counted, and its entry learns
// whether the station has a position for it.
bool held_back(feed_filter_state_t& filter, const feed_ac_record& r, time_t now, feed_upload_counts_t& counts) {
    auto it = filter.map.find(r.identity());
    if (it == filter.map.end()) return false;
    // An entry whose expiry has been reached is erased here, and its record goes out as usual.
    if (static_cast<int64_t>(now) >= it->second.expiry) {
        filter.map.erase(it);
        return false;
    }
    it->second.skips += 1;
    // Holds the position flag of the latest held-back record of that aircraft.
    it->second.position_seen = feed_position_seen(r.bytes);
    counts.filtered += 1;
    // Held-back records still count toward the statistics.
    if (stats_on()) stats_add_positions(r.bytes, 1);
    return true;
}

void send_filter_request(cServiceLink& link, feed_filter_state_t& filter) {
    const std::vector<uint32_t> words = feed_filter_request_words(filter.map);
    svc::service_msg_t m;
    // The payload length is four bytes per word.
    svc::msg_init(m, svc::PT_OVERLAP, static_cast<uint8_t>(std::rand() & 0xFF),
                  static_cast<uint16_t>(words.size() * 4));
    for (size_t i = 0; i < words.size(); ++i) put_le32(m.payload() + 4 * i, words[i]);
    link.send_msg(m);  // a lost request only leaves the filter pending for a while
    // The request is marked pending, and its time noted, whether or not send_msg succeeded.
    filter.pending = true;
    filter.last_ns = clock_monotonic_ns();
}

void report(cServiceLink& link, feed_filter_state_t& filter, int mode, const char* prefix,
            feed_upload_counts_t& c) {
    // When nothing was sent or held back, there is no report line and no filter request.
    if (c.packets == 0 && c.filtered == 0) return;
    if (mode == kFeedModeHttp) {
        std::printf("%s[i]queued %u AC in %u packet%s\n", prefix, c.queued, c.packets, c.packets == 1 ? "" : "s");
        const size_t waiting = link.http_buffer().size();
        // In HTTP mode the list was only queued; this single post sends it, and its result
        // replaces c.r. The return below means HTTP sessions never send filter requests.
        c.r = link.flush_http();
        if (c.r < 0)
            std::printf("%s[i]Failed to post %.1fkB via HTTP\n", prefix,
                        static_cast<double>(static_cast<float>(waiting) / 1024.0f));
        else
            std::printf("%s[i]Posted %.1fkB via HTTP\n", prefix,
                        static_cast<double>(static_cast<float>(c.r) / 1024.0f));
        return;
    }
    std::printf("%s[i]sent %u,%u AC\n", prefix, c.queued, c.filtered);
    // A request goes out only while filtering is on, no request is pending, and at least 60 s have
    // passed since the last one.
    if (g_feed_state.filtering.load() && !filter.pending &&
        clock_monotonic_ns() - filter.last_ns >= kFilterRequestEveryNs)
        send_filter_request(link, filter);
}

}  // namespace

uint8_t feed_position_seen(const uint8_t* wire) {
    if (get_le16(wire + feed_layout::kStatus) & feed_layout::kStatusNoPosition) return 0;
    const double lat = static_cast<double>(get_le_float(wire + feed_layout::kLatitude));
    const double lon = static_cast<double>(get_le_float(wire + feed_layout::kLongitude));
    return std::fabs(lat) < 0.0001 && std::fabs(lon) < 0.0001 ? 0 : 1;
}

std::vector<uint32_t> feed_filter_request_words(const feed_filter_map& map) {
    std::vector<uint32_t> words;
    for (const auto& kv : map) {
        // Identities come in ascending order, since the map is a std::map. Entries with no skips
        // are left out, and the words stop at 350.
        if (words.size() == kFilterRequestWords) break;
        if (kv.second.skips == 0) continue;
        words.push_back(kv.first | (kv.second.position_seen == 1 ? kFilterPositionBit : 0));
    }
    return words;
}

feed_upload_counts_t feed_upload_list(cServiceLink& link, feed_filter_state_t& filter, const feed_ac_map& list,
                                      int mode, const char* prefix) {
    feed_upload_counts_t c;
    const time_t now = feed_clock();
    const int64_t cutoff = static_cast<int64_t>(now) - g_feed_settings.age_limit;
    batch_t batch(link, c, g_feed_state.extended.load() != 0);

    for (auto it = list.begin(); it != list.end() && c.r > 0; ++it) {
        const feed_ac_record& r = it->second;
        // With now at 1000 and an age limit of 60, the cutoff is 940, so a record last seen at 939
        // is dropped.
        if (static_cast<int64_t>(get_le32(r.bytes + feed_layout::kLastSeen)) < cutoff) {
            c.stale += 1;
            continue;
        }
        if (held_back(filter, r, now, c)) continue;
        const struct timeval t = last_seen(r);
        if (!batch.fits(t)) {
            c.r = batch.send();
            if (c.r <= 0) break;
            // On an empty batch fits always accepts, so this record starts the new window.
            batch.fits(t);  // the record opens the next batch
        }
        batch.add(r, t);
        if (batch.full()) c.r = batch.send();
    }
    // Sends what remains, unless an earlier send failed.
    if (batch.size() > 0 && c.r > 0) c.r = batch.send();

    report(link, filter, mode, prefix, c);
    if (Monitor* m = feed_monitor()) {
        m->set("feed_last_ac_sent_num", c.queued);
        m->set("feed_last_ac_sent_time", static_cast<long long>(feed_clock()));
    }
    feed_list_sent(c.queued);
    return c;
}

void feed_filter_reply(feed_filter_state_t& filter, const svc::service_msg_t& m, time_t now, const char* prefix) {
    // Clearing first means a reply with no words lifts every hold and also resets all skip counts.
    // Bytes past the last whole word are ignored, and a repeated identity yields one entry.
    filter.map.clear();
    const size_t length = m.length() < svc::kMaxPayload ? m.length() : svc::kMaxPayload;
    const uint32_t count = static_cast<uint32_t>(length / 4);
    if (count > 0) {
        std::printf("%s[i]filtering out %u overlapping AC (saving bandwidth)\n", prefix, count);
        for (uint32_t i = 0; i < count; ++i)
            filter.map[get_le32(m.payload() + 4 * i)].expiry = static_cast<int64_t>(now) + kFilterHoldSeconds;
    }
    filter.pending = false;
}

void feed_filter_purge(feed_filter_map& map, time_t now) {
    for (auto it = map.begin(); it != map.end();) {
        // The test is strictly earlier, so an entry expiring exactly at `now` is left for
        // held_back to erase.
        if (it->second.expiry < static_cast<int64_t>(now))
            it = map.erase(it);
        else
            ++it;
    }
}
