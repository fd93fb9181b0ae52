/*
 * Builds the master thread's text records for each aircraft update and sends each line either to
 * standard output or to every "bs" client. BaseStation records share a prefix that is built once
 * per call from a cached local date and a cached number text for the aircraft. The aircraft's
 * updated and known bit sets decide which records follow that prefix. The bs_known bits remember
 * what the last call saw, and that choice picks between announcing an aircraft and updating it.
 * CSV field lines take a separate, printf-based path through the same emit step.
 */
#include "pipeline/text_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "pipeline/aircraft.h"
#include "pipeline/modes_message.h"
#include "pipeline/client_list.h"
#include "pipeline/output_servers.h"
#include "pipeline/settings.h"
#include "pipeline/text_format.h"

namespace {

// Numbers the aircraft in announcement order; only the master thread
// touches it.
std::atomic<uint32_t> g_next_bs_id{1};

// The local date and time of one second, formatted once per second rather
// than once per record.
struct date_cache_t {
    // The whole second that the cached text belongs to; -1 makes the first call format the date.
    long long second = -1;
    bool ok = false;
    char text[24];  // "YYYY/MM/DD,HH:MM:SS" without the milliseconds
    size_t len = 0;
};
date_cache_t g_date;

// Reformats the date only when the second changes; within one second only the milliseconds are
// added. For example, 45000 microseconds gives "045" after the cached text and a point. Returns
// false, leaving out untouched, when localtime_r fails for that second.
bool date_of(const struct timeval& tv, text_line& out) {
    long long s = static_cast<long long>(tv.tv_sec);
    if (s != g_date.second) {
        g_date.second = s;
        time_t t = static_cast<time_t>(s);
        struct tm tmv;
        g_date.ok = localtime_r(&t, &tmv) != nullptr;
        if (g_date.ok) {
            text_line l;
            l.u32_pad(uint32_t(tmv.tm_year + 1900), 4).ch('/').u32_pad(uint32_t(tmv.tm_mon + 1), 2).ch('/');
            l.u32_pad(uint32_t(tmv.tm_mday), 2).ch(',').u32_pad(uint32_t(tmv.tm_hour), 2).ch(':');
            l.u32_pad(uint32_t(tmv.tm_min), 2).ch(':').u32_pad(uint32_t(tmv.tm_sec), 2);
            g_date.len = l.size() < sizeof g_date.text ? l.size() : sizeof g_date.text;
            std::memcpy(g_date.text, l.data(), g_date.len);
        }
    }
    if (!g_date.ok) return false;
    uint32_t ms = static_cast<uint32_t>(tv.tv_usec) / 1000;
    out.raw(g_date.text, g_date.len).ch('.').u32_pad(ms, 3);
    return true;
}

void emit(const text_line& line) {
    if (g_sel.text_to_stdout) {
        // A short write to standard output stops the program through request_shutdown.
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) request_shutdown();
        return;
    }
    output_server_broadcast(line.data(), line.size(), &g_settings.bs_server);
}

// The "<id>,<ADDR>,<flight>" text of the aircraft announced lately, by
// number. Numbers are handed out in order, so aircraft heard at the same
// time seldom share a slot; the text depends on nothing else, and writing
// these numbers was a good part of each record's cost.
struct numbers_t {
    uint32_t id = 0;
    uint32_t address = 0;
    uint8_t len = 0;  // 0: empty
    char text[23];
};
numbers_t g_numbers[1024];

void put_numbers(text_line& t, const aircraft_t* ac) {
    // The slot is the number modulo 1024: bs_id 5 and bs_id 1029 share slot 5, and the later one
    // replaces the text of the earlier.
    numbers_t& e = g_numbers[ac->bs_id % (sizeof g_numbers / sizeof g_numbers[0])];
    if (e.len == 0 || e.id != ac->bs_id || e.address != ac->address) {
        text_line n;
        // Writes the number, six uppercase hex digits of the address, and the number plus 100. For
        // example, bs_id 5 and address 0x4CA123 give "5,4CA123,105", which is 12 bytes. A text
        // longer than the slot's 23 bytes is written directly and not cached.
        n.u32(ac->bs_id).ch(',').hex(ac->address, 6, true).ch(',').u32(ac->bs_id + 100);
        if (n.size() > sizeof e.text) {
            t.raw(n.data(), n.size());
            return;
        }
        e.id = ac->bs_id;
        e.address = ac->address;
        e.len = static_cast<uint8_t>(n.size());
        std::memcpy(e.text, n.data(), n.size());
    }
    t.raw(e.text, e.len);
}

// ",333,<id>,<ADDR>,<flight>,<date>,<date>": the same after the name and
// type of every record of one aircraft at one time, so built once for all.
void head_tail(text_line& t, const aircraft_t* ac, const text_line& when) {
    t.str(",333,");
    put_numbers(t, ac);
    // The date text holds a date and a time separated by a comma, so writing it twice fills four
    // fields.
    t.ch(',').raw(when.data(), when.size()).ch(',').raw(when.data(), when.size());
}

void head(text_line& l, const char* name_and_type, const text_line& tail) {
    l.clear();
    l.str(name_and_type).raw(tail.data(), tail.size());
}

}  // namespace

bool text_output_listening() {
    if (g_sel.text_to_stdout) return true;
    const output_server_t& bs = g_settings.bs_server;
    // A server without a client list counts as not listening.
    return bs.clients && bs.clients->count() > 0;
}

void reset_basestation_numbers() { g_next_bs_id = 1; }

// Standard output needs no hold: stdio already gathers what goes there.
void text_output_hold() {
    if (cClientList* c = g_settings.bs_server.clients) c->hold();
}

void text_output_release() {
    if (cClientList* c = g_settings.bs_server.clients) c->release();
}

void output_basestation_text(aircraft_t* ac, int df) {
    if (!text_output_listening()) return;
    text_line when;
    if (!date_of(ac->last_seen, when)) return;
    text_line l;
    const uint32_t updated = static_cast<uint32_t>(ac->updated);
    const uint32_t known = static_cast<uint32_t>(ac->known);

    // An aircraft counts as new while bs_known is 0. Because the end of each call copies known
    // into bs_known, an aircraft whose known bits were all zero is announced again, with a new
    // number, on its next record.
    const bool announce = df != 255 && ac->bs_known == 0;
    if (announce) ac->bs_id = g_next_bs_id.fetch_add(1, std::memory_order_relaxed);
    text_line tail;
    head_tail(tail, ac, when);

    // Removal sends an SL and an RM status record and nothing else, and leaves bs_known as it was.
    if (df == 255) {
        head(l, "STA,", tail);
        l.str(",SL\r\n");
        emit(l);
        head(l, "STA,", tail);
        l.str(",RM\r\n");
        emit(l);
        return;
    }
    if (announce) {
        head(l, "AIR,", tail);
        l.str("\r\n");
        emit(l);
    } else if (df == 11) {
        head(l, "MSG,8", tail);
        l.str(",,,,,,,,,,,,").i32(ac->on_ground).str("\r\n");
        emit(l);
    }
    // When the callsign bit differs from the last call's known bits, as when a callsign is first
    // learned, an ID record goes out. Otherwise a fresh callsign on its own gives MSG,1.
    if ((known ^ ac->bs_known) & acbit::kCallsign) {
        head(l, "ID,", tail);
        l.ch(',').str(ac->callsign).str("\r\n");
        emit(l);
    } else if (updated & acbit::kCallsign) {
        head(l, "MSG,1", tail);
        l.ch(',').str(ac->callsign).str(",,,,,,,,,,,\r\n");
        emit(l);
    }
    if (updated & (acbit::kGroundSpeed | acbit::kVerticalRate | acbit::kTrack)) {
        head(l, "MSG,4", tail);
        // Ground speed is printed as an integer followed by ".0". The track goes through fixed
        // with one decimal, so 87.26 becomes "87.3", as %.1f would print it.
        l.str(",,,").i32(ac->ground_speed).str(".0,").fixed(ac->track, 1).str(",,,");
        l.i32(ac->vertical_rate).str(",,,,,\r\n");
        emit(l);
    }
    // A position update takes precedence over an altitude one: MSG,5 goes out only when no
    // position was updated.
    if (updated & acbit::kPosition) {
        if (ac->on_ground) {
            head(l, "MSG,2", tail);
            l.str(",,").i32(ac->altitude).str(",,,").fixed(ac->lat, 5).ch(',').fixed(ac->lon, 5);
            l.str(",,,,,,-1\r\n");
        } else {
            head(l, "MSG,3", tail);
            l.str(",,").i32(ac->altitude).str(",,,").fixed(ac->lat, 5).ch(',').fixed(ac->lon, 5);
            l.str(",,,0,0,0,0\r\n");
        }
        emit(l);
    } else if (updated & acbit::kAltitude) {
        head(l, "MSG,5", tail);
        l.str(",,").i32(ac->altitude).str(",,,,,,,0,,0,").i32(ac->on_ground).str("\r\n");
        emit(l);
    }
    if (updated & acbit::kSquawk) {
        head(l, "MSG,6", tail);
        // The squawk comes out as four lowercase hex digits with leading zeros.
        l.str(",,").i32(ac->altitude).str(",,,,,,").hex(ac->squawk, 4, false).str(",0,0,0,");
        l.i32(ac->on_ground).str("\r\n");
        emit(l);
    }
    ac->bs_known = known;
}

void output_csv_fields(aircraft_t* ac, const modes_message_t* msg) {
    if (!text_output_listening()) return;
    const uint32_t known = static_cast<uint32_t>(ac->known);
    // Only the low 24 bits of updated are checked; a call in which none of them changed prints
    // nothing.
    if ((ac->updated & 0xFFFFFF) == 0) return;
    // A debugging aid: plain printf formatting is fine here.
    std::string line;
    auto put = [&](const char* fmt, ...) {
        char buf[160];
        va_list ap;
        va_start(ap, fmt);
        int r = std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        // vsnprintf returns the untruncated length, so a field longer than 159 characters is cut
        // to what landed in buf.
        if (r > 0) line.append(buf, size_t(r) < sizeof buf ? size_t(r) : sizeof buf - 1);
    };
    auto empty = [&](int fields) { line.append(size_t(fields), ','); };
    if (g_sel.mlat) {
        uint32_t sod = msg->ts_sod;
        // The time of day comes from the message's seconds of day: sod 3725 with ts_nsec 250000000
        // prints 01:02:05.250.
        put("%02u:%02u:%02u.%03u(%s%d),,%06x,", sod / 3600, (sod % 3600) / 60, sod % 60, msg->ts_nsec / 1000000,
            " ", 0, ac->address);
    } else {
        put("%u,%06x,,", static_cast<unsigned>(ac->last_seen.tv_sec), ac->address);
    }
    if (known & acbit::kPosition) put("%.6f,%.6f,", ac->lat, ac->lon); else empty(2);
    if (known & acbit::kAltitude) put("%d,", ac->altitude); else empty(1);
    if (known & acbit::kSquawk) put("%04x,", unsigned(ac->squawk)); else empty(1);
    if (known & acbit::kCallsign) put("%s,", ac->callsign); else empty(1);
    if (known & acbit::kVerticalRate) put("%d,", int(ac->vertical_rate)); else empty(1);
    if (known & acbit::kTrack) put("%.1f,", double(ac->track)); else empty(1);
    if (known & acbit::kGroundSpeed) put("%d,", int(ac->ground_speed)); else empty(1);
    if (known & acbit::kIas) put("%d,", int(ac->ias)); else empty(1);
    if (known & acbit::kTas) put("%d,", int(ac->tas)); else empty(1);
    if (known & acbit::kOnGround) put("%d,", int(ac->on_ground)); else empty(1);
    if (known & acbit::kHeading) put("%u,", unsigned(int(ac->heading))); else empty(1);
    if (known & acbit::kTargetAltitude) put("%u,", unsigned(ac->target_altitude)); else empty(1);
    if (known & acbit::kTargetHeading) put("%u,", unsigned(ac->target_heading)); else empty(1);
    if (known & acbit::kBds40Modes) {
        unsigned m = ac->bds40_modes;
        // Three single-bit fields, then a two-bit field from bits 3 and 4.
        put("%u,%u,%u,%u,", m & 1, (m >> 1) & 1, (m >> 2) & 1, (m >> 3) & 3);
    } else {
        empty(4);
    }
    if (known & acbit::kBaroSetting) put("%u,", unsigned(ac->baro_setting)); else empty(1);
    if (known & acbit::kWind) put("%u,%u,", unsigned(ac->wind_dir), unsigned(ac->wind_speed)); else empty(2);
    if (known & acbit::kMcpAltitude) put("%u,", unsigned(ac->mcp_altitude)); else empty(1);
    if (known & acbit::kFmsAltitude) put("%u,", unsigned(ac->fms_altitude)); else empty(1);
    if (known & acbit::kTrueTrack) put("%u,%u,", unsigned(ac->true_track), unsigned(ac->target_track)); else empty(2);
    if (known & acbit::kNic) put("%u,", unsigned(ac->nic)); else empty(1);
    if (known & acbit::kGeoAltitude) put("%u,", unsigned(ac->geo_altitude)); else empty(1);
    if (known & acbit::kTemperature) put("%i,", int(ac->temperature)); else empty(1);
    // Ends with the downlink format as two digits, so DF 4 prints "DF04".
    put("DF%02d\n", msg->modes_df());
    text_line l;
    // The line passes through text_line only to reach emit, which cuts it at 512 bytes.
    l.raw(line.data(), line.size());
    emit(l);
}
