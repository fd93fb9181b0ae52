// Statistics file report tests: payload files written byte by byte from
// the file layout (not through the uploader), a pinned "now", and the
// report run into strings.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/json_reader.h"
#include "stats_fixture.h"
#include "support/json_check.h"
#include "support/test_support.h"

namespace stats_test {

// Day 19700 since 1970 (a Saturday).
constexpr uint64_t kDay = 19700;
constexpr uint64_t at_time(uint64_t day, unsigned h, unsigned m, unsigned s = 0) {
    return day * 86400 + h * 3600 + m * 60 + s;
}

struct point_t {
    int lat, lon, alt;  // codes
};

struct aircraft_t {
    uint32_t address;
    uint16_t records;
    std::vector<point_t> points;  // the current position first
};

// One snapshot as the file holds it: tag, 8-byte time, count, then per
// aircraft its 8 bytes and points.size() points (count field one less).
inline std::string snapshot(uint64_t time, const std::vector<aircraft_t>& aircraft, uint32_t tag = 0x03030303) {
    std::vector<uint8_t> b(16);
    put_le32(&b[0], tag);
    put_le32(&b[4], static_cast<uint32_t>(time));
    put_le32(&b[8], static_cast<uint32_t>(time >> 32));
    put_le32(&b[12], static_cast<uint32_t>(aircraft.size()));
    for (const aircraft_t& a : aircraft) {
        uint8_t h[8];
        put_le32(h, a.address);
        put_le16(h + 4, a.records);
        put_le16(h + 6, static_cast<uint16_t>(a.points.size() - 1));
        b.insert(b.end(), h, h + 8);
        for (const point_t& p : a.points) {
            uint8_t q[5];
            put_le16(q, static_cast<uint16_t>(p.lat));
            put_le16(q + 2, static_cast<uint16_t>(p.lon));
            q[4] = static_cast<uint8_t>(p.alt);
            b.insert(b.end(), q, q + 5);
        }
    }
    return std::string(b.begin(), b.end());
}

struct report_run_t {
    int result;
    std::string out, err;
};

inline time_t g_report_now = 0;
inline time_t report_now() { return g_report_now; }

class StatsReport : public StatsState {
protected:
    void SetUp() override {
        StatsState::SetUp();
        g_report_now = static_cast<time_t>(at_time(kDay + 10, 12, 0));
        stats_hooks().now = report_now;
    }

    std::string file(const std::string& bytes, const std::string& name = "stats.bin") {
        dir_.write(name, bytes);
        return dir_.file(name);
    }

    static report_run_t run(const std::string& path, uint32_t start, unsigned options, bool json,
                            float station_lat = 0, float station_lon = 0, stats_position_cb_t cb = nullptr,
                            uint32_t filter = 0) {
        char *out = nullptr, *err = nullptr;
        size_t out_size = 0, err_size = 0;
        FILE* o = open_memstream(&out, &out_size);
        FILE* e = open_memstream(&err, &err_size);
        report_run_t r;
        r.result = stats_report_to(o, e, path.c_str(), start, options, station_lat, station_lon, json ? 1 : 0, cb,
                                   filter);
        std::fclose(o);
        std::fclose(e);
        r.out.assign(out, out_size);
        r.err.assign(err, err_size);
        std::free(out);
        std::free(err);
        return r;
    }

    testing_support::TempDir dir_;
};

// The points the report hands its callback (option 0x800).
struct seen_point_t {
    uint32_t address;
    float lat, lon;
    uint32_t feet;
};
inline std::vector<seen_point_t> g_seen_points;
inline int collect_point(uint32_t address, float lat, float lon, uint32_t feet) {
    g_seen_points.push_back({address, lat, lon, feet});
    return 0;
}

// The children of a JSON container in order.
inline std::vector<cjsonnode*> children(cjsonnode* n) {
    std::vector<cjsonnode*> v;
    for (cjsonnode* c = n->first; c != nullptr; c = c->next) v.push_back(c);
    return v;
}

inline std::string text_of(cjsonnode* n) { return n->text != nullptr ? n->text : ""; }

}  // namespace stats_test
