/*
 * Runs the reader thread from start to finish. It makes the driver for the configured kind, then
 * loops through connect, start and read until the running flag clears, pausing five seconds after
 * each failure or lost connection. The messages of one read are counted, stamped and pushed to the
 * ring together as one run of at most 64. Other threads set two atomic request flags that the
 * reader consumes: install a new UTC offset on the driver, or set the system clock from GPS time.
 * Every outside call goes through the hooks struct, and the config and hooks are held by reference
 * for the whole run.
 */
#include "pipeline/reader.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "pipeline/entry.h"
#include "pipeline/raw_record.h"

namespace {

// Set by other threads, taken (and cleared) by the reader.
std::atomic<uint8_t> g_utc_offset_pending{0};
// Cleared only inside stamp(), when a message is stamped from valid GPS time. A request made while
// GPS stamping is off waits until it comes on.
std::atomic<uint8_t> g_set_clock_request{0};

// The "--bd" value that keeps the receiver's fine timestamps in the raw
// re-output of a built-in system.
constexpr long kShowTimestampsCode = 472615380;

Monitor& mon() { return *Monitor::instance(); }

// Formats t as UTC text in the form "YYYY-MM-DD HH:MM:SS". For example, t = 0 gives "1970-01-01
// 00:00:00", whose 19 characters fit the 32-byte buffer.
std::string utc_text(time_t t) {
    struct tm tmv;
    char buf[32];
    gmtime_r(&t, &tmv);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

// Checks shape only: four groups of one to three digits, joined by exactly three dots. The value
// of each group is not checked. "1..2.3" fails at the empty group, and "1.2.3.4." fails because
// the last group has no digits.
bool is_dotted_ipv4(const char* s) {
    int dots = 0, digits = 0;
    for (; *s; ++s) {
        if (*s == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (*s >= '0' && *s <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// Keeps references to the config and hooks, so both must outlive run(). reader_run builds it on
// the stack from its own arguments.
class reader_state {
public:
    reader_state(const reader_config_t& c, const reader_hooks_t& h) : cfg_(c), h_(h) {}

    int run();

private:
    // cfg_.running must point to the flag; it is dereferenced without a check.
    bool running() const { return cfg_.running->load() != 0; }
    // Sleeps up to n seconds in one-second steps, ending early once the
    // running flag clears so that shutdown is not held up.
    void pause(unsigned n) {
        // The flag is tested before each one-second sleep, so once it clears the pause ends within
        // about one second.
        for (unsigned i = 0; i < n && running(); ++i) h_.sleep_s(1);
    }
    // What one connection's read loop keeps between messages.
    struct connection_state {
        time_t next_status = 0;  // when the periodic status values are due
        bool first = true;       // the next message sets the timestamp class
    };
    // The program clock, read once for the messages of one read.
    struct run_clock {
        struct timeval now;
        bool read = false;
    };
    // Sizes run_ and caps how many messages one read pushes in a single ring call.
    static constexpr int kRunMax = 64;

    int connect();
    void read_loop();
    // Counts, stamps and reports one message: false when it is not to be
    // queued (it installed the UTC offset).
    bool take(modes_message_t& m, connection_state& c, run_clock& clock);
    void stamp(modes_message_t& m, run_clock& clock);
    // Only kind 5 asks the driver; the other kinds report 0 resyncs.
    uint64_t resyncs() const { return cfg_.kind == 5 ? driver_->resync_count() : 0; }
    const char* url_or_receiver() const { return cfg_.url.empty() ? "receiver" : cfg_.url.c_str(); }
    char sbs_digit() const { return cfg_.sbs_type == 3 ? '3' : '1'; }

    const reader_config_t& cfg_;
    const reader_hooks_t& h_;
    // Owned by this object: made once in run() and deleted there after the last reconnect.
    receiver* driver_ = nullptr;
    modes_message_t run_[kRunMax];
    // The counts behind status values: 64 bits, which neither wrap nor turn
    // negative however long the program runs (a long is 32 bits on ARM).
    uint64_t count_ = 0;
    // Unlike count_, which read_loop resets on each connection, this total keeps counting across
    // reconnects.
    uint64_t global_timeouts_ = 0;
};

// Builds the link settings for cfg_.kind and returns open_link's result, where 0 means open. Kinds
// other than 1, 2 and 5 to 8 fail with -1.
int reader_state::connect() {
    reader_link_t link;
    link.kind = cfg_.kind;
    link.url = cfg_.url;
    switch (cfg_.kind) {
    case 2:
        link.sbs3 = cfg_.sbs_type == 3;
        std::printf("[reader][i]Connecting to SBS%c receiver via USB (%s)\n", sbs_digit(), cfg_.url.c_str());
        return h_.open_link(driver_, link);
    // For kind 8, both hooks are attached only when raw output is on; the raw-record switch alone
    // does not attach them.
    case 8:
        if (cfg_.out_raw) {
            link.frame_hook = raw_output_sink;
            link.bytes_hook = raw_record_feed;
        }
        std::printf("[reader][i]Connecting to microADSB receiver via (%s)\n", cfg_.url.c_str());
        return h_.open_link(driver_, link);
    case 5:
    case 6:
    case 7:
        // Kinds 5 and 6 get the option letters; kind 7 keeps the driver's own.
        if (cfg_.kind != 7) {
            link.set_options = true;
            link.options = cfg_.beast_cfg;
        }
        // On built-in systems timestamps are hidden unless "--bd" parses to exactly
        // kShowTimestampsCode. For example, a missing "--bd" reads as "0", which gives 1 (hide).
        // Other systems leave -1, the driver's setting.
        if (cfg_.dedicated)
            link.hide_timestamps = std::strtol(lc_arg("--bd", "0"), nullptr, 10) != kShowTimestampsCode;
        link.force_local_time = lc_isset("force-local-time");
        std::printf("[reader][i]Connecting to %s receiver via (%s)\n", cfg_.display_name.c_str(), cfg_.url.c_str());
        link.set_tick = true;
        // Attached when either the raw output or the raw recording is on; raw_record_feed checks
        // its own switch for each chunk.
        if (cfg_.out_raw || cfg_.raw_record) {
            link.frame_hook = reader_raw_forward;
            link.bytes_hook = raw_record_feed;
        }
        return h_.open_link(driver_, link);
    case 1: {
        char address[24] = "";
        const char* host = cfg_.url.c_str();
        // Dotted addresses are copied as they are; anything else goes through the resolver hook.
        // The buffer's 24 bytes hold any dotted address.
        if (!is_dotted_ipv4(host)) {
            std::printf("[reader][i]Resolving IP address for %s\n", host);
            // An empty address is how both a failed lookup and an empty resolver answer reach the
            // error at the next check.
            if (!h_.resolve(host, address, sizeof address)) address[0] = '\0';
        } else {
            std::snprintf(address, sizeof address, "%s", host);
        }
        if (address[0] == '\0') {
            std::printf("[reader][e]Could not resolve %s\n", host);
            return -1;
        }
        link.sbs3 = cfg_.sbs_type == 3;
        link.address = address;
        link.port = cfg_.sbs_port;
        link.set_tick = true;
        std::printf("[reader][i]Connecting to SBS%c receiver on %s:%d\n", sbs_digit(), address, cfg_.sbs_port);
        return h_.open_link(driver_, link);
    }
    default:
        return -1;
    }
}

// GPS time is used only on a built-in system with GPS time enabled and valid, and only when
// gps_time_check accepts the message's second of day. Every other message takes the program clock.
// On a built-in system with valid GPS time, each message that fails the check prints the warning.
void reader_state::stamp(modes_message_t& m, run_clock& clock) {
    if (cfg_.dedicated && h_.gps_time_enabled() && h_.gps_time_valid()) {
        if (h_.gps_time_check(m.ts_sod)) {
            m.rx_sec = static_cast<int32_t>(gps_stamp_seconds(h_.gps_time_seconds(), h_.gps_utc_offset(), m.ts_sod));
            m.rx_usec = static_cast<int32_t>(m.ts_nsec / 1000);
            // GPS validity is checked again before the clock is stepped; the request is cleared
            // before the set, so it fires once.
            if (g_set_clock_request.load() && h_.gps_time_valid()) {
                g_set_clock_request = 0;
                struct timeval tv;
                tv.tv_sec = m.rx_sec;
                tv.tv_usec = m.rx_usec;
                h_.clock_set_from_gps(tv);
                std::printf("[time][i]Set system time\n");
            }
            return;
        }
        std::printf("[reader][w]GPS time invalid, switching to system time!\n");
    }
    // The messages of one read arrived together: one reading of the clock
    // stamps them all.
    if (!clock.read) {
        h_.clock_now_tv(&clock.now);
        clock.read = true;
    }
    m.rx_sec = static_cast<int32_t>(clock.now.tv_sec);
    m.rx_usec = static_cast<int32_t>(clock.now.tv_usec);
}

// The message is counted even when it is not queued. The first message of a connection fixes the
// receiver's timestamp class.
bool reader_state::take(modes_message_t& m, connection_state& c, run_clock& clock) {
    ++count_;
    if (c.first) {
        h_.set_receiver_timestamp_class(timestamp_class_of(m.ts_type));
        c.first = false;
    }
    // The relaxed load skips the atomic exchange on the usual path. The exchange makes sure a
    // pending request is taken exactly once. The message that takes it is neither stamped nor
    // queued.
    if (g_utc_offset_pending.load(std::memory_order_relaxed) && g_utc_offset_pending.exchange(0)) {
        const int32_t off = h_.gps_utc_offset();
        std::printf("[reader][w]Setting new UTC offset: %u!\n", static_cast<unsigned>(off));
        driver_->set_utc_offset(off);
        return false;
    }
    stamp(m, clock);

    // Status values run on message time, which may be GPS time: the first after 10 s from connect,
    // then every 30 s. For example, rx_sec 1000 makes the next due at 1030.
    if (m.rx_sec >= c.next_status) {
        mon().set("num_messages", static_cast<unsigned long long>(count_));
        mon().set("num_resyncs", static_cast<unsigned long long>(resyncs()));
        driver_->publish_counts(mon());
        // Reports the program clock's second within its day. For example, 90061 % 86400 = 3661.
        mon().set("local_tods", std::to_string(static_cast<long long>(h_.clock_now() % 86400)));
        const bool gps = h_.gps_time_valid() && cfg_.dedicated;
        // The message's own second of day, only while GPS time is valid on a built-in system;
        // otherwise 0.
        mon().set("gps_tods", static_cast<long>(gps ? m.ts_sod : 0));
        c.next_status = static_cast<time_t>(m.rx_sec) + 30;
    }
    return true;
}

// Returns when the flag clears, the driver reports a lost connection or read error, or the no-data
// time-out passes. run() then closes the driver and reconnects.
void reader_state::read_loop() {
    connection_state c;
    c.next_status = h_.clock_now() + 10;
    // Idle time runs on the monotonic clock: message stamps may be GPS time
    // and the program clock may be stepped, neither of which says how long
    // the receiver has been silent.
    int64_t last_message_ms = h_.monotonic_ms();
    int idle = 0;
    // The message count starts again on each connection; the global time-out count does not.
    count_ = 0;
    mon().set("rx_connected", 1);

    while (running()) {
        if (!driver_->is_connected()) break;
        int r = driver_->read_message(&run_[0]);
        if (r < 0) break;
        if (r != 0) {
            // Checked only on empty reads, with whole seconds truncated. With gt = 600, a silence
            // of 600999 ms gives 600 and passes, while 601000 ms gives 601 and reconnects.
            if ((h_.monotonic_ms() - last_message_ms) / 1000 > cfg_.gt) {
                std::printf("[reader][w]Global timeout exceeded, %llu msgs, %llu resyncs, reconnecting\n",
                            static_cast<unsigned long long>(count_), static_cast<unsigned long long>(resyncs()));
                mon().set("num_messages", static_cast<unsigned long long>(count_));
                mon().set("num_resyncs", static_cast<unsigned long long>(resyncs()));
                driver_->publish_counts(mon());
                mon().set("last_rx_global_timeout", std::to_string(static_cast<long long>(h_.clock_now())));
                mon().set("num_global_timeouts", static_cast<unsigned long long>(++global_timeouts_));
                break;
            }
            // While the receiver is quiet, the message count is refreshed every 21 empty reads so
            // that the status value does not go stale.
            if (++idle > 20) {
                mon().set("num_messages", static_cast<unsigned long long>(count_));
                driver_->publish_counts(mon());
                idle = 0;
            }
            continue;
        }

        // This message and the others its read brought go to the ring
        // together, under one lock and with at most one wake-up.
        run_clock clock;
        int n = 0;
        do {
            // n advances only for queued messages. A message that take() refuses is overwritten by
            // the next read_pending in the same slot. The loop stops at 64 messages or when the
            // driver holds no complete message.
            if (take(run_[n], c, clock)) ++n;
        } while (n < kRunMax && driver_->read_pending(&run_[n]) == 0);
        // The idle clock restarts only when something was queued. A read that brought only the
        // UTC-offset message leaves it running.
        if (n > 0) {
            last_message_ms = h_.monotonic_ms();
            cfg_.ring->push_run(run_, n, cfg_.ring_room_wait_ms, cfg_.running);
        }
        idle = 0;
    }
}

int reader_state::run() {
    // Only kind 8's driver gets an init string; the others get an empty one.
    const char* init = cfg_.kind == 8 ? "#43-02-\r" : "";
    driver_ = h_.make_driver(cfg_.kind, init);
    if (!driver_) {
        std::printf("Unsupported receiver type %u!\n", static_cast<unsigned>(cfg_.kind));
        std::fflush(stdout);
        // The return after it is reached only when the hook returns, as a test hook may.
        h_.exit_process(-1);
        return -1;
    }
    // The first message after start-up installs the GPS-UTC offset on the
    // drivers whose receivers stamp GPS time.
    if (cfg_.kind >= 5 && cfg_.kind <= 7) g_utc_offset_pending = 1;
    std::printf("[reader][i]Initializing reader\n");
    mon().set("rx_connected", 0);

    while (running()) {
        // A failed connect records "E1", a failed start records "E2". Both close the driver and
        // retry after a five-second pause, as a lost connection does.
        if (connect() != 0) {
            std::fprintf(stderr, "[reader][e]Could not connect to %s\n", url_or_receiver());
            driver_->close();
            mon().set("last_rx_connect_status", "E1");
            pause(5);
            continue;
        }
        const time_t now = h_.clock_now();
        mon().set("last_rx_connect_time", std::to_string(static_cast<long long>(now)));
        mon().set("last_rx_connect_time_s", utc_text(now));
        std::printf("[reader][i]Connected to the receiver, %s\n", "configuring");
        if (driver_->start() != 0) {
            std::fprintf(stderr, "[reader][e]%s failed, please make sure the specified device is a %s receiver\n",
                         "Configuration", cfg_.display_name.c_str());
            driver_->close();
            mon().set("last_rx_connect_status", "E2");
            pause(5);
            continue;
        }
        mon().set("last_rx_connect_status", "OK");
        std::printf("[reader][i]Configured, processing messages\n");
        read_loop();
        driver_->publish_counts(mon());
        mon().set("rx_connected", 0);
        std::printf("[reader][i]Connection terminated\n");
        driver_->close();
        pause(5);
    }

    // The driver is deleted only once the flag clears, never between reconnects.
    delete driver_;
    driver_ = nullptr;
    std::printf("[reader][i]Terminating on request\n");
    h_.raw_record_stop();
    return 0;
}

}  // namespace

// Unknown codes map to class 1. For example, 12 gives 3 and 20 gives 6.
int32_t timestamp_class_of(uint8_t ts_type) {
    switch (ts_type) {
    case 10: return 5;
    case 11: return 4;
    case 12: return 3;
    case 13: return 2;
    case 20: return 6;
    default: return 1;
    }
}

// For example, gps_seconds 1000000 and offset 18 give utc 999982 and ref 49582; a second of day of
// 49590 adds d = 8, giving 999990. Across midnight, ref 86395 and second of day 3 give d = 86400 -
// 86395 + 3 = 8.
int64_t gps_stamp_seconds(int32_t gps_seconds, int32_t utc_offset, uint32_t second_of_day) {
    const int64_t utc = static_cast<int64_t>(gps_seconds) - utc_offset;
    // Adding 86400 before the second % keeps ref within 0..86399 even for a negative utc, since
    // C++ % keeps the sign of its left operand.
    const uint32_t ref = static_cast<uint32_t>(((utc % 86400) + 86400) % 86400);
    const uint32_t d = ref <= second_of_day ? second_of_day - ref : 86400 - ref + second_of_day;
    return utc + d;
}

int reader_run(const reader_config_t& config, const reader_hooks_t& hooks) {
    reader_state s(config, hooks);
    return s.run();
}

// Consumed by the reader thread on its next GPS-stamped message.
void request_gps_time_set() { g_set_clock_request = 1; }
void flag_utc_offset_changed() { g_utc_offset_pending = 1; }
void reader_reset_requests() {
    g_utc_offset_pending = 0;
    g_set_clock_request = 0;
}

// Hands frame bytes on to the raw output sink, as kind 8 does directly.
void reader_raw_forward(const uint8_t* bytes, int length) { raw_output_sink(bytes, length); }
