/*
 * Implements the feed hook and the double-buffered hand-over to the feed session. On the master
 * thread, feed_update_aircraft filters an aircraft by the downloaded settings and encodes it into
 * its master-map record. When timestamps are not required or time is valid, it copies that record
 * into the current write list and tries a swap; it also drives the periodic expiry of the master
 * map. feed_list_swap flips write_index and write_map under the upload lock and sets ready. The
 * session reads the other list through feed_ready_list, clears ready with feed_list_release or
 * feed_list_clear, and restarts the interval with feed_list_sent.
 */
#include "service/feed.h"

#include <cstdio>

#include "foundation/http_server.h"
#include "foundation/monitor.h"
#include "pipeline/aircraft.h"
#include "pipeline/master_hooks.h"
#include "service/program_clock.h"

feed_state_t g_feed_state;
feed_settings_t g_feed_settings;
feed_filter_t g_feed_filter;

// The interval is counted from construction, so the first swap waits a full interval after start.
feed_state_t::feed_state_t() { last_list_ns.store(clock_monotonic_ns()); }

// Points at list 0 to match write_index's initial 0.
feed_settings_t::feed_settings_t() : clock(feed_clock_default), write_map(&g_feed_state.lists[0]) {}

namespace {

bool httpd_running() { return http_server().running(); }

const feed_update_hooks_t kDefaultHooks = {httpd_running, time_is_valid};
// The hooks are held as atomics so tests can replace them while the master thread calls them.
std::atomic<bool (*)()> g_httpd_running{httpd_running};
std::atomic<int (*)()> g_time_valid{time_is_valid};

constexpr int64_t kNsPerSecond = 1000000000;

}  // namespace

const feed_update_hooks_t& default_feed_update_hooks() { return kDefaultHooks; }

void set_feed_update_hooks(const feed_update_hooks_t& h) {
    g_httpd_running = h.httpd_running;
    g_time_valid = h.time_valid;
}

// ---- the hook ---------------------------------------------------------------

void feed_update_aircraft(aircraft_t* a) {
    feed_filter_t& f = g_feed_filter;
    // A ground aircraft is skipped only when its ground state is known and the ground filter is
    // off.
    if (!f.ground.load(std::memory_order_relaxed) && a->on_ground && (a->known & acbit::kOnGround)) return;
    if (!f.nonadsb.load(std::memory_order_relaxed) && !(a->known & acbit::kPosition)) return;
    // Addresses with any bit above the low 24 set are skipped unless extended addresses are
    // enabled.
    if ((a->address & 0xFF000000u) && !f.extended_addresses.load(std::memory_order_relaxed)) return;
    feed_ac_map* master = f.master_map.load(std::memory_order_acquire);
    if (master == nullptr) return;  // the feed client has not started yet

    const uint64_t key = feed_key(a->address);
    // operator[] creates an empty record for a new key, so every aircraft that passes the filters
    // gets a master entry.
    feed_ac_record& r = (*master)[key];
    feed_encode_aircraft(a, &r);
    // When timestamps are required and the clock is not valid, the master record is still updated,
    // but nothing enters the write list and no swap is tried.
    if (!f.timestamps.load(std::memory_order_relaxed) || g_time_valid.load()()) {
        feed_list_put(r, key);
        feed_list_swap(feed_event_callback, nullptr);
    }

    // Expiry: every few seconds while the web UI shows the count, otherwise
    // every five minutes. Seconds of the aircraft's own clock; a step back
    // makes the difference huge and so starts a new period at once.
    const uint32_t s = static_cast<uint32_t>(a->last_seen.tv_sec);
    // The subtraction is unsigned. For example, last_expiry 1000 and s 990 give since =
    // 4294967286, which is above both thresholds, so a new period starts at once.
    const uint32_t since = s - f.last_expiry;
    if (g_httpd_running.load()()) {
        if (since > 3) {
            feed_expire_and_export(s, 60, true);
            f.last_expiry = s;
        }
    } else if (since > 300) {
        // A last_expiry of 0 means no period has started yet: that call only records s. The web UI
        // branch above instead expires on its first call, since s - 0 exceeds 3.
        if (f.last_expiry != 0) feed_expire_and_export(s, 60, false);
        f.last_expiry = s;
    }
}

void feed_list_put(const feed_ac_record& r, uint64_t key) {
    (*g_feed_settings.write_map.load(std::memory_order_relaxed))[key] = r;
}

int feed_list_swap(feed_event_fn cb, void* user) {
    feed_state_t& st = g_feed_state;
    // Whole seconds, truncated: 4.9 s elapsed gives 4, which is below the default interval of 5,
    // so no swap happens.
    const int64_t elapsed = (clock_monotonic_ns() - st.last_list_ns.load()) / kNsPerSecond;
    if (elapsed < g_feed_settings.interval.load(std::memory_order_relaxed)) return 0;
    csync_guard g(st.upload_lock);
    // A set ready flag means the session has not taken the previous list. Swapping now would hand
    // it the list still being written.
    if (st.ready.load(std::memory_order_acquire)) return 0;
    const int filled = st.write_index.load(std::memory_order_relaxed);
    const int next = filled ^ 1;
    st.write_index.store(next);
    g_feed_settings.write_map.store(&st.lists[next]);
    // The release store comes after write_map moves, so a session that acquires ready sees
    // lists[filled] complete and no longer written.
    st.ready.store(1, std::memory_order_release);
    if (cb != nullptr) {
        uint32_t n = static_cast<uint32_t>(st.master.size());
        cb(feed_event::kMasterRecords, &n, user);
        n = static_cast<uint32_t>(st.lists[filled].size());
        cb(feed_event::kListRecords, &n, user);
    }
    // Wakes the session's wait on the upload condition.
    st.upload_lock.signal();
    return 1;
}

void feed_expire_and_export(uint32_t now, int max_age, bool with_export) {
    feed_ac_map& m = g_feed_state.master;
    uint32_t removed = 0;
    for (auto it = m.begin(); it != m.end();) {
        const uint32_t seen = get_le32(it->second.bytes + feed_layout::kLastSeen);
        // The difference is signed, so a record stamped after now (after a clock step back) is not
        // expired. For example, now 100 and seen 105 give -5.
        if (static_cast<int32_t>(now - seen) > max_age) {
            it = m.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    const uint32_t stayed = static_cast<uint32_t>(m.size());
    if (Monitor* mon = feed_monitor()) mon->set("feed_num_ac_tracked", stayed);
    if (removed != 0) std::printf("[feed][i]removed %u of %u AC\n", removed, removed + stayed);
    feed_json_callback_t cb = g_feed_state.export_callback.load();
    if (with_export && cb != nullptr) {
        // json_export is rebuilt on every export and passed with its length.
        feed_export_text(m, &g_feed_state.json_export);
        cb(g_feed_state.json_export.c_str(), static_cast<unsigned>(g_feed_state.json_export.size()));
    }
}

// ---- the session's side --------------------------------------------------------

feed_ac_map* feed_ready_list() {
    feed_state_t& st = g_feed_state;
    if (!st.ready.load(std::memory_order_acquire)) return nullptr;
    // Stays the handed-over list while ready is set, because the swap refuses to flip until ready
    // clears.
    return &st.lists[st.write_index.load() ^ 1];
}

void feed_list_release() {
    csync_guard g(g_feed_state.upload_lock);
    g_feed_state.ready.store(0, std::memory_order_release);
}

void feed_list_clear(feed_ac_map* map) {
    // The master reads the handed-over list's size under the lock while it
    // announces the swap, so the list is taken out under the lock too; its
    // records are freed after, so the master does not wait on that.
    feed_ac_map taken;
    {
        csync_guard g(g_feed_state.upload_lock);
        // The records are moved into `taken` and freed when it leaves scope, after the lock is
        // released.
        if (map != nullptr) taken.swap(*map);
        g_feed_state.ready.store(0, std::memory_order_release);
    }
}

void feed_list_sent(uint32_t records) {
    g_feed_state.last_sent.store(records);
    // The next interval counts from when the list was sent, not from the swap.
    g_feed_state.last_list_ns.store(clock_monotonic_ns());
}

uint32_t feed_last_sent() { return g_feed_state.last_sent.load(); }

int feed_lists_reset() {
    feed_state_t& st = g_feed_state;
    csync_guard g(st.upload_lock);
    st.lists[0].clear();
    st.lists[1].clear();
    st.master.clear();
    st.ready.store(0);
    // write_index and write_map are reset together under the lock so the hook's next put lands in
    // list 0.
    st.write_index.store(0);
    g_feed_settings.write_map.store(&st.lists[0]);
    g_feed_settings.running.store(1);
    return 0;
}

int feed_stop() {
    csync_guard g(g_feed_state.upload_lock);
    g_feed_settings.running.store(0);
    // The signal wakes a session waiting on the upload condition so it sees running cleared.
    g_feed_state.upload_lock.signal();
    return 0;
}

int feed_is_running() { return g_feed_settings.running.load(); }

int feed_seconds_to_swap() {
    const int64_t since = (clock_monotonic_ns() - g_feed_state.last_list_ns.load()) / kNsPerSecond;
    const int64_t left = g_feed_settings.interval.load() - since;
    // For example, interval 5 with 7 seconds since the last list gives -2, which is returned as 0.
    return left > 0 ? static_cast<int>(left) : 0;
}
