// Report over a file of statistics upload payloads stored one after
// another.
//
// The file is read field by field. Every count in it is untrusted: a
// snapshot or aircraft claiming more than the file holds ends in a short
// read, never in a read past the end, and the JSON members opened so far
// are closed before the summaries, so the output is always one object.
#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/util.h"
#include "service/stats.h"
#include "service/stats_collection.h"

namespace {

constexpr int kSectors = 8;
constexpr int kBands = 4;
constexpr int kRangeBins = 350;  // whole nautical miles 0..349
constexpr int kBearings = 360;
constexpr int kPolarBins = 80;   // of 5 nm
constexpr int kSlots = 96;       // quarter hours of the day
constexpr int kMinutesPerDay = 1440;
constexpr int kNoWindow = -100;
constexpr uint8_t kLowAltitudeCode = 34;  // below 17000 ft
const char* const kSectorNames[kSectors] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};

// A span of minutes of the UTC day. Both ends are kNoWindow while no window is open.
struct window_t {
    int start = kNoWindow;
    int end = kNoWindow;
};

// Reads snapshots from in_ between pos_ and length_, writing snapshot and aircraft lines as they
// are read and filling the tables that the summaries print. The caller runs read_snapshots, then
// close_open_members after a short read, then write_summaries, so the summaries always follow
// every snapshot line.
class report_t {
public:
    report_t(FILE* out, FILE* in, unsigned options, bool json, float station_lat, float station_lon,
             stats_position_cb_t callback, uint32_t filter, uint64_t start, uint64_t length)
        : out_(out),
          in_(in),
          options_(options),
          json_(json),
          station_lat_(station_lat),
          station_lon_(station_lon),
          callback_(callback),
          filter_(filter),
          pos_(start),
          length_(length),
          // The large tables only when asked for: most reports need none.
          sector_range_(has(kStatsDirections | kStatsHistogram) ? kSectors * kRangeBins : 0),
          polar_total_(has(kStatsPolar) ? kBearings * kPolarBins : 0),
          polar_low_(polar_total_.size()) {}

    // complete also covers a tail shorter than a header. bad_header stops at the first header that
    // fails its check.
    enum class end_t { complete, bad_header, short_read };

    end_t read_snapshots();
    // Closes what a short read left open.
    void close_open_members();
    void write_summaries(time_t now);
    uint64_t position() const { return pos_; }

private:
    bool has(unsigned bits) const { return (options_ & bits) != 0; }
    bool text() const { return !json_; }
    // pos_ advances only on a whole read, so after a partial read it lags the stream and skip's
    // absolute seek resynchronises them.
    bool read(uint8_t* out, size_t n);
    bool skip(uint64_t n);
    // One aircraft of a snapshot whose time of day falls in `slot`.
    end_t read_aircraft(unsigned slot, bool* first_aircraft);
    void note_snapshot_time(uint64_t time);
    void point(uint32_t address, const uint8_t* p, bool write, bool* first);
    void range_point(uint32_t address, int bearing, double distance, uint8_t altitude);

    void write_totals();
    void write_directions();
    void write_histogram();
    void write_polar();
    void write_availability(time_t now);
    void write_quarter_hours();

    FILE* out_;
    FILE* in_;
    const unsigned options_;
    const bool json_;
    const float station_lat_, station_lon_;
    const stats_position_cb_t callback_;
    const uint32_t filter_;
    uint64_t pos_;
    const uint64_t length_;

    bool snapshot_open_ = false;
    bool aircraft_open_ = false;

    std::map<uint32_t, uint32_t> totals_;
    uint32_t slot_records_[kSlots] = {};
    uint32_t slot_points_[kSlots] = {};
    uint32_t bands_[kSectors][kBands] = {};
    uint32_t sector_max_[kSectors] = {};
    uint32_t sector_address_[kSectors] = {};
    std::vector<uint32_t> sector_range_;
    uint32_t range_[kRangeBins] = {};
    uint32_t range_max_ = 0;
    std::vector<uint32_t> polar_total_, polar_low_;
    window_t open_;
    std::vector<window_t> windows_;
    uint64_t last_time_ = 0;
};

bool report_t::read(uint8_t* out, size_t n) {
    if (std::fread(out, 1, n, in_) != n) return false;
    pos_ += n;
    return true;
}

// Points not asked for are passed over; a claim beyond the end of the
// file is a short read like any other.
bool report_t::skip(uint64_t n) {
    // Comparing against the bytes that remain keeps pos_ + n from overflowing, since n is at most
    // length_ - pos_.
    if (n > length_ - pos_) return false;
    if (fseeko(in_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
    pos_ += n;
    return true;
}

void report_t::note_snapshot_time(uint64_t time) {
    // m is the minute of the UTC day, and m10 is m rounded down to ten. For example, windows
    // ending at minute 110 take a snapshot at minute 128 (m10 120, gap 10), but one at minute 130
    // (gap 20) starts a new window at 130.
    const int m = static_cast<int>(time / 60 % kMinutesPerDay);
    const int m10 = m - m % 10;
    if (open_.end == kNoWindow) {
        // A first snapshot within the day's first ten minutes opens the window at midnight.
        open_.start = m <= 10 ? 0 : m;
        open_.end = m;
    } else if (m10 - open_.end > 15 || m < open_.end) {
        // A gap, or the minute of the day went back (a later day, or the
        // snapshots out of order): a window never runs backwards.
        windows_.push_back(open_);
        open_.start = m10;
        open_.end = m;
    } else {
        open_.end = m;
    }
    // write_availability compares this day with the day of `now`.
    last_time_ = time;
}

void report_t::range_point(uint32_t address, int bearing, double distance, uint8_t altitude) {
    // Whole nautical miles. A point at 350 nm or more counts in no table, polar included.
    const int n = static_cast<int>(distance);
    if (n >= kRangeBins) return;
    if (has(kStatsPolar)) {
        // n is at most 349, so n / 5 is at most 69 and stays inside the 80 bins of the bearing's
        // row.
        const size_t cell = static_cast<size_t>(bearing) * kPolarBins + static_cast<size_t>(n / 5);
        ++polar_total_[cell];
        if (altitude < kLowAltitudeCode) ++polar_low_[cell];
    }
    if (!has(kStatsDirections | kStatsHistogram)) return;
    // Sectors are centred on the compass points. Bearing 22 gives 45 / 45, which is NE, while 337
    // gives 360 / 45 % 8, which is N.
    const int sector = (bearing + 23) / 45 % kSectors;
    const int band = distance < 50 ? 0 : distance < 100 ? 1 : distance < 200 ? 2 : 3;
    const uint32_t un = static_cast<uint32_t>(n);
    // A range counts as reached only once at least four points fall in the same mile, so one stray
    // far point cannot set the maximum. The same holds per sector, which also keeps the address of
    // the point that set the new maximum.
    if (++range_[n] >= 4 && un > range_max_) range_max_ = un;
    if (++sector_range_[static_cast<size_t>(sector) * kRangeBins + static_cast<size_t>(n)] >= 4 &&
        un > sector_max_[sector]) {
        sector_max_[sector] = un;
        sector_address_[sector] = address;
    }
    ++bands_[sector][band];
}

void report_t::point(uint32_t address, const uint8_t* p, bool write, bool* first) {
    // p holds one 5-byte position: i16 latitude, i16 longitude and u8 altitude in 500 ft.
    const int16_t lat = static_cast<int16_t>(get_le16(p));
    const int16_t lon = static_cast<int16_t>(get_le16(p + 2));
    const uint8_t alt = p[4];
    // A position with a zero latitude or longitude is dropped entirely, with no callback, tables
    // or output.
    if (lat == 0 || lon == 0) return;
    const float lat_deg = lat * kStatsLatUnit;
    const float lon_deg = lon * kStatsLonUnit;
    const uint32_t feet = alt * 500u;
    if (has(kStatsCallback) && callback_ != nullptr) callback_(address, lat_deg, lon_deg, feet);
    if (has(kStatsDirections | kStatsHistogram | kStatsPolar)) {
        double distance = 0;
        const int bearing = util::bearing(station_lat_, lat_deg, lon_deg - station_lon_, -1, &distance);
        // The result counts only for a bearing in 0..359 and a non-negative distance.
        if (bearing >= 0 && bearing < kBearings && distance >= 0) range_point(address, bearing, distance, alt);
    }
    if (!write) return;
    // Text writes " lat,lon@feet" per point. JSON writes a flat list of three numbers per point,
    // with `first` giving the comma before every point but the first of the aircraft.
    if (text())
        std::fprintf(out_, " %.1f,%.1f@%d", lat_deg, lon_deg, static_cast<int>(feet));
    else
        std::fprintf(out_, "%s%.1f,%.1f,%d", *first ? "" : ",", lat_deg, lon_deg, static_cast<int>(feet));
    *first = false;
}

report_t::end_t report_t::read_aircraft(unsigned slot, bool* first_aircraft) {
    uint8_t a[8];
    // Aircraft header: u32 address, u16 records, u16 points, then points + 1 positions of 5 bytes.
    if (!read(a, sizeof a)) return end_t::short_read;
    const uint32_t address = get_le32(a);
    const uint16_t records = get_le16(a + 4);
    const uint16_t points = get_le16(a + 6);
    // Quarter hours and totals count every aircraft, before the address filter.
    if (has(kStatsQuarterHours)) {
        slot_records_[slot] += records;
        slot_points_[slot] += points;
    }
    if (has(kStatsAircraftTotals)) totals_[address] += points;
    const bool passes = filter_ == 0 || address == filter_;
    const bool line = passes && has(kStatsAircraft);
    const bool write_points = line && has(kStatsPoints);
    if (line) {
        if (text())
            std::fprintf(out_, "A,%06X,%d,%d", static_cast<unsigned>(address), records, points);
        else
            std::fprintf(out_, "%s{\"hex\":\"%06X\",\"hit_count\":%d,\"pos_count\":%d,\"positions\":[",
                         *first_aircraft ? "" : ",", static_cast<unsigned>(address), records, points);
        *first_aircraft = false;
        // Set so that close_open_members can end a line or object cut short by a short read.
        aircraft_open_ = true;
    }
    // In 64 bits, 65535 points give 65536 positions rather than wrapping to 0.
    const uint64_t n = static_cast<uint64_t>(points) + 1;
    // Positions are decoded only when a table, the callback or the output needs them. Otherwise
    // skip passes over them and checks the claim against the file length.
    const bool read_points =
        passes && (has(kStatsDirections | kStatsHistogram | kStatsPolar | kStatsCallback) ||
                   (has(kStatsAircraft) && has(kStatsPoints)));
    if (read_points) {
        if (write_points && text()) std::fputc(':', out_);
        bool first_point = true;
        for (uint64_t j = 0; j < n; ++j) {
            uint8_t p[kStatsPositionSize];
            if (!read(p, sizeof p)) return end_t::short_read;
            point(address, p, write_points, &first_point);
        }
    } else if (!skip(n * kStatsPositionSize)) {
        return end_t::short_read;
    }
    if (line) {
        std::fputs(json_ ? "]}\n" : "\n", out_);
        aircraft_open_ = false;
    }
    return end_t::complete;
}

report_t::end_t report_t::read_snapshots() {
    bool first_snapshot = true;
    // Loops while a whole header remains. Up to 15 trailing bytes end the loop as complete.
    while (length_ - pos_ >= kStatsHeaderSize) {
        uint8_t h[kStatsHeaderSize];
        if (!read(h, sizeof h)) return end_t::short_read;
        const uint32_t tag = get_le32(h);
        // The time is read as 64 bits from header bytes 4 to 11.
        const uint64_t time = get_le64(h + 4);
        const uint32_t count = get_le32(h + 12);
        // The tag's first and last bytes must match. h[0] is printed as the snapshot's version.
        if (tag == 0 || time == 0 || h[0] != h[3]) return end_t::bad_header;
        if (has(kStatsAvailability)) note_snapshot_time(time);
        const unsigned day_second = static_cast<unsigned>(time % 86400);
        const unsigned hh = day_second / 3600, mm = day_second / 60 % 60, ss = day_second % 60;
        if (text() && has(kStatsSnapshotLines))
            std::fprintf(out_, "S,v%02x,%lu,%02u:%02u:%02uUTC,%u\n", h[0],
                         static_cast<unsigned long>(static_cast<uint32_t>(time)), hh, mm, ss, count);
        if (json_ && has(kStatsAircraft)) {
            std::fprintf(out_, "%s{\"time\":\"%02u:%02u:%02u\",\"ac_count\":%u, \"ac\":[", first_snapshot ? "" : ",",
                         hh, mm, ss, count);
            snapshot_open_ = true;
        }
        first_snapshot = false;

        // The quarter hour of the UTC day, 0..95. For example, 13:07:30 is 47250 s, which is slot
        // 52.
        const unsigned slot = day_second / 900;
        bool first_aircraft = true;
        for (uint32_t i = 0; i < count; ++i) {
            const end_t e = read_aircraft(slot, &first_aircraft);
            if (e != end_t::complete) return e;
        }
        // The offset where the next snapshot starts.
        if (text() && has(kStatsFilePositions)) std::fprintf(out_, "E,0x%llx\n", static_cast<unsigned long long>(pos_));
        if (snapshot_open_) {
            std::fputs("]}", out_);
            snapshot_open_ = false;
        }
    }
    return end_t::complete;
}

// Closes the aircraft before the snapshot, matching their nesting.
void report_t::close_open_members() {
    if (aircraft_open_) std::fputs(json_ ? "]}\n" : "\n", out_);
    aircraft_open_ = false;
    if (snapshot_open_) std::fputs("]}", out_);
    snapshot_open_ = false;
}

// totals_ is a std::map, so aircraft come in ascending address. Each total is the sum of the point
// counts over all snapshots.
void report_t::write_totals() {
    if (text()) {
        std::fprintf(out_, "ACS,%u\n", static_cast<unsigned>(totals_.size()));
        for (const auto& t : totals_)
            std::fprintf(out_, "%06X,%u\n", static_cast<unsigned>(t.first), static_cast<unsigned>(t.second));
        return;
    }
    std::fputs(",\"ac_stats\":{", out_);
    const char* sep = "";
    for (const auto& t : totals_) {
        std::fprintf(out_, "%s\"%06X\":%u", sep, static_cast<unsigned>(t.first), static_cast<unsigned>(t.second));
        sep = ",";
    }
    std::fputc('}', out_);
}

// The four bands are under 50, 50 to 99, 100 to 199, and 200 nm or more. The fifth value is the
// sector's reached range, and JSON adds the address that set it.
void report_t::write_directions() {
    if (text()) std::fprintf(out_, "DIR,%lu\n", 0ul);
    else std::fputs(",\"dir_stats\":{", out_);
    for (int s = 0; s < kSectors; ++s) {
        const uint32_t* b = bands_[s];
        if (text())
            std::fprintf(out_, "%s:%u,%u,%u,%u,M,%u\n", kSectorNames[s], static_cast<unsigned>(b[0]),
                         static_cast<unsigned>(b[1]), static_cast<unsigned>(b[2]), static_cast<unsigned>(b[3]),
                         static_cast<unsigned>(sector_max_[s]));
        else
            std::fprintf(out_, "%s\"%s\":[%u,%u,%u,%u,%u,\"%06X\"]", s == 0 ? "" : ",", kSectorNames[s],
                         static_cast<unsigned>(b[0]), static_cast<unsigned>(b[1]), static_cast<unsigned>(b[2]),
                         static_cast<unsigned>(b[3]), static_cast<unsigned>(sector_max_[s]),
                         static_cast<unsigned>(sector_address_[s]));
    }
    if (json_) std::fputc('}', out_);
}

// Writes range_[0] through range_[range_max_ - 1], which is nothing when no range was reached.
void report_t::write_histogram() {
    std::fputs(text() ? "HIST," : ",\"histogram\":[", out_);
    for (uint32_t n = 0; n < range_max_; ++n)
        std::fprintf(out_, text() || n > 0 ? ",%u" : "%u", static_cast<unsigned>(range_[n]));
    std::fputs(text() ? "\n" : "]", out_);
}

void report_t::write_polar() {
    // JSON carries only an empty polar array. The table is text only.
    if (json_) {
        std::fputs(",\"polar\":[]", out_);
        return;
    }
    for (int b = 0; b < kBearings; ++b) {
        for (int bin = 0; bin < kPolarBins; ++bin) {
            const size_t cell = static_cast<size_t>(b) * kPolarBins + static_cast<size_t>(bin);
            if (polar_total_[cell] == 0 && polar_low_[cell] == 0) continue;
            // One line per cell with points: the bearing in radians, the bin's lower edge in nm,
            // then all and low points. For example, bearing 90 and bin 12 give "1.571 60 …".
            std::fprintf(out_, "%.3f %u %u %u\n", b * M_PI / 180.0, static_cast<unsigned>(bin * 5),
                         static_cast<unsigned>(polar_total_[cell]), static_cast<unsigned>(polar_low_[cell]));
        }
    }
}

void report_t::write_availability(time_t now) {
    // Without an open window, the day counts as all 1440 minutes.
    int limit = kMinutesPerDay;
    if (open_.end != kNoWindow) {
        // A negative clock is treated as 1970.
        const uint64_t n = now < 0 ? 0 : static_cast<uint64_t>(now);
        // When the last snapshot is from today, only the minutes elapsed so far count.
        if (last_time_ / 86400 == n / 86400) limit = static_cast<int>(n / 60 % kMinutesPerDay);
        // An open window ending within ten minutes of the limit is taken as running to it. For
        // example, with the limit at 840 and the end at 835, the end becomes 840.
        if (limit - open_.end < 11) open_.end = limit;
        windows_.push_back(open_);
        open_ = window_t();
    }
    unsigned up = 0;
    for (const window_t& w : windows_)
        if (w.end > w.start) up += static_cast<unsigned>(w.end - w.start);
    // The first minute of a UTC day has no minutes to compare with.
    const float percent = limit > 0 ? static_cast<float>(up) * 100.0f / static_cast<float>(limit) : 0.0f;
    if (text()) {
        std::fprintf(out_, "AVR,%u,%02.1f\n", up, percent);
        for (const window_t& w : windows_)
            std::fprintf(out_, "%02d%02d-%02d%02d\n", w.start / 60, w.start % 60, w.end / 60, w.end % 60);
        return;
    }
    // Days since 1970. Day 0, a Thursday, gives weekday 3, so 0 is Monday. timestamp_noon is noon
    // UTC of the last snapshot's day, or of day 0 without snapshots.
    const uint64_t day = last_time_ / 86400;
    std::fprintf(out_,
                 ",\"availability\":{\"weekday\": %u, \"timestamp_noon\": %llu, \"time_up\":%u,\"percent\":%02.1f,"
                 "\"windows\":[",
                 static_cast<unsigned>((day + 3) % 7), static_cast<unsigned long long>(day * 86400 + 43200), up,
                 percent);
    const char* sep = "";
    for (const window_t& w : windows_) {
        std::fprintf(out_, "%s[%d,%d]", sep, w.start, w.end);
        sep = ",";
    }
    std::fputs("]}", out_);
}

void report_t::write_quarter_hours() {
    if (text()) {
        // Text lists only slots with counts, as HHMM of the slot's start. For example, slot 53 is
        // 13 / 15, so it prints "1315". JSON always lists all 96 slots.
        std::fputs("A15S,0,0\n", out_);
        for (int s = 0; s < kSlots; ++s)
            if (slot_records_[s] != 0 || slot_points_[s] != 0)
                std::fprintf(out_, "%02d%02d,%u,%u\n", s / 4, s % 4 * 15, static_cast<unsigned>(slot_records_[s]),
                             static_cast<unsigned>(slot_points_[s]));
        return;
    }
    std::fputs(",\"15min_stats\":[", out_);
    for (int s = 0; s < kSlots; ++s)
        std::fprintf(out_, "%s[%u,%u]", s == 0 ? "" : ",", static_cast<unsigned>(slot_records_[s]),
                     static_cast<unsigned>(slot_points_[s]));
    std::fputc(']', out_);
}

// Every JSON summary begins with a comma, which relies on the "stats" member written first.
void report_t::write_summaries(time_t now) {
    if (has(kStatsAircraftTotals)) write_totals();
    if (has(kStatsDirections)) write_directions();
    if (has(kStatsHistogram)) write_histogram();
    if (has(kStatsPolar)) write_polar();
    if (has(kStatsAvailability)) write_availability(now);
    if (has(kStatsQuarterHours)) write_quarter_hours();
}

}  // namespace

// Returns the bytes read from `start`, or -1 when the file cannot be opened, the offset lies past
// its end, a header is bad or a read is short. The summaries are written in each case after the
// file opens.
int stats_report_to(FILE* out, FILE* err, const char* path, uint32_t start, unsigned options, float station_lat,
                    float station_lon, uint8_t json, stats_position_cb_t callback, uint32_t address_filter) {
    FILE* in = std::fopen(path, "rbe");
    if (in == nullptr) {
        std::fprintf(err, "[e]Could not open %s for reading\n", path);
        return -1;
    }
    off_t length = -1;
    // The length is taken once up front, and skip measures every claim against it.
    if (fseeko(in, 0, SEEK_END) == 0) length = ftello(in);
    if (length < 0 || static_cast<uint64_t>(start) > static_cast<uint64_t>(length) ||
        fseeko(in, static_cast<off_t>(start), SEEK_SET) != 0) {
        std::fclose(in);
        std::fprintf(err, "[e]Incorrect file length/offset in %s\n", path);
        return -1;
    }

    report_t r(out, in, options, json != 0, station_lat, station_lon, callback, address_filter, start,
               static_cast<uint64_t>(length));
    // The output is opened as one object, so that snapshots and summaries are appended as its
    // members.
    if (json) {
        std::fputs("{\"stats\":{\"version\":1}", out);
        if (options & kStatsAircraft) std::fputs(",\"aircraft\":[", out);
    }
    const report_t::end_t end = r.read_snapshots();
    if (end == report_t::end_t::short_read) {
        std::fputs("X,Could not read stats data!\n", err);
        // Balances the JSON cut short so that the summaries still follow a well-formed aircraft
        // array.
        r.close_open_members();
    }
    if (json && (options & kStatsAircraft)) std::fputc(']', out);
    // The hooks' clock, which is ::time by default, so the availability day can be fixed in tests.
    r.write_summaries(stats_hooks().now());
    if (json) std::fputc('}', out);
    std::fclose(in);
    if (end != report_t::end_t::complete) return -1;
    return static_cast<int>(r.position() - start);
}

int stats_report(const char* path, uint32_t start, unsigned options, float station_lat, float station_lon,
                 uint8_t json, stats_position_cb_t callback, uint32_t address_filter) {
    const int r = stats_report_to(stdout, stderr, path, start, options, station_lat, station_lon, json, callback,
                                  address_filter);
    // The report goes to stdout and errors to stderr. Stdout is flushed before the count returns.
    std::fflush(stdout);
    return r;
}
