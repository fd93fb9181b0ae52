// Sending one handed-over upload list, and the station's side of the
// overlap filter.
//
// The list's records go out in aircraft batches of 40 (20 with extension
// blocks) whose last-seen times lie within 12.75 s of each other; byte 31 of
// each record sent is its offset from the batch's earliest record in 50-ms
// units (the stored record keeps 0 there). Records older than the age limit
// are dropped; aircraft that the server named in its last filter reply are
// held back until their entry expires, and counted, so that the next
// filter request can tell the server which of them the station still
// receives.
//
// Overlap filter messages (type 41) carry little-endian u32 words: the
// request lists the held-back identities (bit 24 set when the station had a
// position for the aircraft), at most 350 of them; the reply lists the
// identities to hold back for the next 90 s of the feed clock.
//
// Everything here runs on the feed thread, on the list the swap handed
// over, without the upload lock; the filter state belongs to one session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

#include "service/feed.h"
#include "service/service_msg.h"

class cServiceLink;

struct feed_filter_entry_t {
    int64_t expiry = 0;  // feed-clock seconds
    uint32_t skips = 0;  // records held back since the entry was made
    uint8_t position_seen = 0;
};
typedef std::map<uint32_t, feed_filter_entry_t> feed_filter_map;

struct feed_filter_state_t {
    feed_filter_map map;
    bool pending = false;  // a request went out and its reply has not come
    int64_t last_ns = 0;   // steady clock: the last request, else the session's start
};

namespace feed_upload {
constexpr int kWindowCs = 1275;        // a batch spans at most 12.75 s
constexpr size_t kBatchRecords = 40;   // 4 + 40 * 32 payload bytes
constexpr size_t kBatchRecordsExt = 20;
constexpr int kFilterHoldSeconds = 90;
constexpr size_t kFilterRequestWords = 350;
constexpr uint32_t kFilterPositionBit = 0x1000000;
constexpr int64_t kFilterRequestEveryNs = 60000000000LL;  // requests at least this far apart
constexpr int64_t kFilterReplyWaitNs = 30000000000LL;     // pending no longer after this
}  // namespace feed_upload

struct feed_upload_counts_t {
    int r = 1;             // 1, or the last send (or post) result
    uint32_t queued = 0;   // records in batches that went out
    uint32_t packets = 0;  // batches that went out
    uint32_t filtered = 0; // records held back by the filter
    uint32_t stale = 0;    // records dropped for their age
};

// Sends `list` over `link` (or queues it for one post in the HTTP mode,
// `mode` being the session's requested mode), prints the report line with
// `prefix`, sends a filter request when one is due, publishes the list's
// status values and notes the list as sent (feed_list_sent). A send that
// fails drops the rest of the list.
feed_upload_counts_t feed_upload_list(cServiceLink& link, feed_filter_state_t& filter, const feed_ac_map& list,
                                      int mode, const char* prefix);

// A filter reply received at `now` (feed clock): replaces the map.
void feed_filter_reply(feed_filter_state_t& filter, const svc::service_msg_t& m, time_t now, const char* prefix);
// Removes the entries that expired before `now`.
void feed_filter_purge(feed_filter_map& map, time_t now);

// The words of a filter request, in ascending identity order.
std::vector<uint32_t> feed_filter_request_words(const feed_filter_map& map);
// Whether a wire record carries a position worth reporting: 0 with the
// no-position bit or within 0.0001 degrees of 0,0 on both axes, else 1.
uint8_t feed_position_seen(const uint8_t* wire);
