// Reading the tracker services' documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tracker_clients.h"

namespace {

// One Spot feed message as text pieces, spliced into the JSON unquoted, so time, lat and lon land
// as JSON numbers.
struct Message {
    const char* type;
    const char* time;  // null: no "unixTime"
    const char* lat;
    const char* lon;
};

// Builds a Spot feed document around the messages in the given order; an empty vector gives an
// empty "message" array.
std::string spot_document(const std::vector<Message>& messages) {
    std::string list;
    for (const Message& m : messages) {
        // Commas go only between objects, so the array stays valid JSON for any length.
        if (!list.empty()) list += ",";
        list += std::string("{\"messageType\":\"") + m.type + "\"";
        if (m.time != nullptr) list += std::string(",\"unixTime\":") + m.time;
        list += std::string(",\"latitude\":") + m.lat + ",\"longitude\":" + m.lon + "}";
    }
    // "count" stays 1 whatever the list holds, so the expected results rest on the message array
    // alone.
    return "{\"response\":{\"feedMessageResponse\":{\"count\":1,\"messages\":{\"message\":[" + list + "]}}}}";
}

// Maps results to text so that a failed EXPECT_STREQ prints readable names instead of raw enum
// values.
const char* name(tracker_read r) {
    switch (r) {
    case tracker_read::no_data:
        return "no_data";
    case tracker_read::bad_json:
        return "bad_json";
    case tracker_read::bad_structure:
        return "bad_structure";
    case tracker_read::no_update:
        return "no_update";
    case tracker_read::report:
        return "report";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

}  // namespace

// The cases expect the reader to walk the messages in order. It passes over other types, a time
// equal to `last` and an out-of-range position. It takes the first later EXTREME-TRACK, and it
// stops at an earlier one. For example, with last 1000, {1000, 1100} passes over 1000 and reports
// 1100 at 47.0.
TEST(TrackerReports, Spot) {
    struct Case {
        const char* legend;
        std::string body;
        tracker_read result;
        int64_t time;
        float lat;
    };
    // The time of the last report already taken; the cases' times are chosen around it (900, 1000,
    // 1100, 1200).
    const int64_t last = 1000;
    const std::vector<Case> cases = {
        {"empty", "", tracker_read::no_data, 0, 0},
        {"not JSON", "{\"response\":", tracker_read::bad_json, 0, 0},
        {"no message list", "{\"response\":{}}", tracker_read::bad_structure, 0, 0},
        {"a message object, not a list",
         "{\"response\":{\"feedMessageResponse\":{\"messages\":{\"message\":{\"messageType\":\"EXTREME-TRACK\"}}}}}",
         tracker_read::bad_structure, 0, 0},
        {"the first later message is taken",
         spot_document({{"EXTREME-TRACK", "1200", "47.5", "8.5"}, {"EXTREME-TRACK", "1100", "47.0", "8.0"}}),
         tracker_read::report, 1200, 47.5f},
        {"the last time is passed over",
         spot_document({{"EXTREME-TRACK", "1000", "47.5", "8.5"}, {"EXTREME-TRACK", "1100", "47.0", "8.0"}}),
         tracker_read::report, 1100, 47.0f},
        {"other kinds are passed over",
         spot_document({{"OK", "1300", "1", "1"}, {"EXTREME-TRACK", "1100", "47.0", "8.0"}}), tracker_read::report,
         1100, 47.0f},
        {"an earlier message ends the walk",
         spot_document({{"EXTREME-TRACK", "900", "47.5", "8.5"}, {"EXTREME-TRACK", "1100", "47.0", "8.0"}}),
         tracker_read::no_update, 0, 0},
        {"no later message", spot_document({{"EXTREME-TRACK", "1000", "47.5", "8.5"}}), tracker_read::no_update, 0, 0},
        {"no time counts as 0", spot_document({{"EXTREME-TRACK", nullptr, "47.5", "8.5"}}), tracker_read::no_update, 0,
         0},
        {"an empty list", spot_document({}), tracker_read::no_update, 0, 0},
        {"a latitude of 91 is no position",
         spot_document({{"EXTREME-TRACK", "1200", "91", "8.5"}, {"EXTREME-TRACK", "1100", "47.0", "8.0"}}),
         tracker_read::report, 1100, 47.0f},
        {"a longitude of -181 is no position", spot_document({{"EXTREME-TRACK", "1200", "47", "-181"}}),
         tracker_read::no_update, 0, 0},
    };
    // SCOPED_TRACE tags every failure with the case's legend, since all cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        tracker_report_t r;
        const tracker_read got = spot_read_report(c.body, last, &r);
        EXPECT_STREQ(name(got), name(c.result));
        // The report's fields are checked only for a report; for other results the test expects
        // nothing of r.
        if (got != tracker_read::report) continue;
        EXPECT_EQ(r.time, c.time);
        EXPECT_FLOAT_EQ(r.lat, c.lat);
    }
}

// Solar documents hold one position. TIME, LA, LO and A are read from strings or from numbers.
// Altitude is expected to be clamped into 0..60000, and a missing A leaves has_altitude false.
TEST(TrackerReports, Solar) {
    struct Case {
        const char* legend;
        const char* body;
        tracker_read result;
        bool has_altitude;
        int32_t altitude;
    };
    const std::vector<Case> cases = {
        {"empty", "", tracker_read::no_data, false, 0},
        {"not JSON", "{\"TIME\":", tracker_read::bad_json, false, 0},
        {"no time", "{\"LA\":\"46.5\",\"LO\":\"6.6\"}", tracker_read::no_update, false, 0},
        {"the last time again", "{\"TIME\":\"1000\",\"LA\":\"46.5\",\"LO\":\"6.6\"}", tracker_read::no_update, false, 0},
        {"an earlier time", "{\"TIME\":\"999\",\"LA\":\"46.5\",\"LO\":\"6.6\"}", tracker_read::no_update, false, 0},
        {"altitude capped", "{\"TIME\":\"1001\",\"LA\":\"46.5\",\"LO\":\"6.6\",\"A\":\"70000\"}", tracker_read::report,
         true, 60000},
        {"altitude 0", "{\"TIME\":\"1001\",\"LA\":\"46.5\",\"LO\":\"6.6\",\"A\":\"0\"}", tracker_read::report, true, 0},
        {"negative altitude", "{\"TIME\":\"1001\",\"LA\":\"46.5\",\"LO\":\"6.6\",\"A\":\"-20\"}", tracker_read::report, true,
         0},
        {"numbers as numbers", "{\"TIME\":1001,\"LA\":46.5,\"LO\":6.6,\"A\":1500}", tracker_read::report, true, 1500},
        {"no altitude", "{\"TIME\":\"1001\",\"LA\":\"46.5\",\"LO\":\"6.6\"}", tracker_read::report, false, 0},
        {"latitude 91", "{\"TIME\":\"1001\",\"LA\":\"91\",\"LO\":\"6.6\"}", tracker_read::no_update, false, 0},
        {"longitude 181", "{\"TIME\":\"1001\",\"LA\":\"46.5\",\"LO\":\"181\"}", tracker_read::no_update, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        tracker_report_t r;
        // With 1000 as the last time, only TIME 1001 is later; "1000" and "999" both give
        // no_update.
        const tracker_read got = solar_read_report(c.body, 1000, &r);
        EXPECT_STREQ(name(got), name(c.result));
        if (got != tracker_read::report) continue;
        // Every reporting case carries the same time and position, so only the altitude fields
        // differ between cases.
        EXPECT_EQ(r.time, 1001);
        EXPECT_FLOAT_EQ(r.lat, 46.5f);
        EXPECT_FLOAT_EQ(r.lon, 6.6f);
        EXPECT_EQ(r.has_altitude, c.has_altitude);
        EXPECT_EQ(r.altitude, c.altitude);
    }
}

// The time is appended as the query parameter t, with no padding or separators.
TEST(TrackerReports, RequestUrlCarriesA64BitTime) {
    EXPECT_EQ(tracker_request_url("http://h/feed", 1700000000), "http://h/feed?t=1700000000");
    // 4102444800 is above the signed 32-bit maximum of 2147483647, so this checks the time is not
    // cut to 32 bits on its way into the URL.
    EXPECT_EQ(tracker_request_url("http://h/feed", 4102444800LL), "http://h/feed?t=4102444800");
}
