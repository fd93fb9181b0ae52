// The feed client's pure parts: the request it sends, the handling of a
// received configuration and its application across the program, the
// alias, and the event callback.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "foundation/util.h"
#include "service/feed_client_fixture.h"

using namespace feed_client_test;

namespace {

// accepted starts at -2, a value no test expects, and result is written only for an accepted
// document, so a refused one leaves it ok.
struct Applied {
    int accepted = -2;
    feed_apply_result result = feed_apply_result::ok;
    feed_server_list_t servers;
    std::string out;
};

// Acceptance and application both run inside printed, so out holds what each printed; doc, filled
// by feed_accept_config, is applied only when that returned 0.
Applied apply_text(const std::string& text, bool first = false) {
    Applied a;
    cjson doc;
    a.out = printed([&] {
        a.accepted = feed_accept_config(text.c_str(), nullptr, &doc);
        if (a.accepted == 0) a.result = feed_apply_config(&doc, first, &a.servers);
    });
    return a;
}

// with_feed of "interval":"7" gives {"result":"success","feed":{"interval":"7"}}.
std::string with_feed(const std::string& feed) { return "{\"result\":\"success\",\"feed\":{" + feed + "}}"; }

std::string server(const feed_server_list_t& l, unsigned i) {
    // An entry with an empty host and port 0 prints as ":0", the form the cases without a server
    // key expect.
    return std::string(l.entries[i].host) + ":" + std::to_string(l.entries[i].port);
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

}  // namespace

class FeedClient : public FeedClientFixture {
protected:
    void TearDown() override {
        // g_decoder is global and applied documents change its position and ranges, so it is
        // cleared and given ranges 350 and 60 before the base teardown.
        g_decoder.clear_position();
        g_decoder.set_ranges(350.0f, 60.0f);
        FeedClientFixture::TearDown();
    }
};

TEST_F(FeedClient, RequestPath) {
    const struct {
        const char* legend;
        std::vector<std::string> args;
        uint8_t mlat, without_gps, builtin;
        int piaware;
        const char* key;
        const char* path;
    } cases[] = {
        {"nothing set", {}, 0, 0, 0, 0, "K1",
         "/key.php?key=K1&version=250&system=&os=Linux&v=1.0.18-9&rx=unknown&receiver=unknown"},
        {"MLAT without GPS, piaware feeding, built-in kind", {}, 1, 1, 1, 2, "K2",
         "/key.php?key=K2&version=250&system=&mlat=1&os=Linux&v=1.0.18-9M&rx=QORV&pa=2&receiver=unknown"},
        {"piaware installed, MLAT with GPS", {}, 1, 0, 0, 1, "K3",
         "/key.php?key=K3&version=250&system=&mlat=1&os=Linux&v=1.0.18-9&rx=unknown&pa=1&receiver=unknown"},
        {"configured receiver wins over the display name", {"--receiver=beast"}, 0, 0, 1, 0, "K4",
         "/key.php?key=K4&version=250&system=&os=Linux&v=1.0.18-9&rx=beast&receiver=beast"},
        {"bytes that would break the request line", {"--receiver=a b\r\nX: y"}, 0, 0, 0, 0, "K 5\x7f\xc3",
         "/key.php?key=K%205%7F%C3&version=250&system=&os=Linux&v=1.0.18-9&rx=a%20b%0D%0AX:%20y"
         "&receiver=a%20b%0D%0AX:%20y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        args(c.args);
        // Every g_sel field and the command line are set anew in each case, so nothing leaks from
        // the case before.
        g_sel.mlat = c.mlat;
        g_sel.mlat_without_gps = c.without_gps;
        g_sel.builtin_system = c.builtin;
        g_sel.piaware = c.piaware;
        // rx is --receiver when given, else this name for the built-in kind, else unknown;
        // receiver is --receiver or unknown; the version gains M only with mlat_without_gps, and
        // pa appears only for a nonzero piaware.
        g_settings.receiver_name = "QORV";
        // In the last case space, CR, LF, DEL and a byte above 0x7f become %20, %0D, %0A, %7F and
        // %C3 while ':' stays, so neither text can end the request line or start a header.
        EXPECT_EQ(feed_request_path(c.key, feed_request_suffix().c_str()), c.path);
    }
}

TEST_F(FeedClient, RequestPathIsBounded) {
    const std::string key(9000, 'k');
    const std::string path = feed_request_path(key.c_str(), feed_request_suffix().c_str());
    // A 9000-byte key is cut, not refused: the path stops at 8191 bytes and still opens with the
    // 13-byte prefix.
    EXPECT_EQ(path.size(), 8191u);
    EXPECT_EQ(path.compare(0, 13, "/key.php?key="), 0);
}

TEST_F(FeedClient, DocumentApplied) {
    const struct {
        const char* legend;
        std::string doc;
        void (*check)(const Applied&);
    } cases[] = {
        {"every key absent", with_feed(""),
         [](const Applied& a) {
             EXPECT_EQ(g_feed_state.ground.load(), 0);
             EXPECT_EQ(g_feed_state.nonadsb.load(), 0);
             // An absent interval gives 1, not the 9 set before; the cases below show that 0 and
             // -3 also give 1 while 7 is kept.
             EXPECT_EQ(g_feed_settings.interval.load(), 1);
             EXPECT_EQ(g_feed_state.lat.load(), 0.0f);
             EXPECT_EQ(g_feed_state.lon.load(), 0.0f);
             // 250 is both the default and the floor: the cases below raise 100 to 250, cap 800 at
             // 500 and keep 320.5.
             EXPECT_EQ(g_feed_settings.max_range.load(), 250.0f);
             EXPECT_EQ(g_feed_filter.ground.load(), 0);
             EXPECT_EQ(g_feed_filter.nonadsb.load(), 0);
             EXPECT_FALSE(feed_timestamps_required());
             EXPECT_EQ(feed_mobile_flag(), 0);
             EXPECT_EQ(g_feed_filter.extended_addresses.load(), 0);
             EXPECT_EQ(FeedClient::status("feed_alias"), "");
             EXPECT_FALSE(has(a.out, "extended-addr"));
             // Without latitude and longitude the decoder's position, cleared before the case,
             // stays unknown.
             EXPECT_FALSE(g_decoder.position().known);
             ASSERT_EQ(a.servers.count, 1u);
             // With no server key the list still has one entry, with a blank host and port 0.
             EXPECT_EQ(server(a.servers, 0), ":0");
         }},
        {"no feed object at all", "{\"result\":\"success\"}",
         [](const Applied& a) {
             // A reply with no feed object is still accepted, with the same interval and server
             // list as an empty feed.
             EXPECT_EQ(a.accepted, 0);
             EXPECT_EQ(g_feed_settings.interval.load(), 1);
             ASSERT_EQ(a.servers.count, 1u);
             EXPECT_EQ(server(a.servers, 0), ":0");
         }},
        {"flags set", with_feed("\"ground\":\"1\",\"nonadsb\":1,\"timestamps\":\"1\",\"mobile\":true,\"x-addr\":\"1\""),
         [](const Applied&) {
             // Flags turn on from the string "1", the number 1 and, for mobile, true.
             EXPECT_EQ(g_feed_state.ground.load(), 1);
             EXPECT_EQ(g_feed_state.nonadsb.load(), 1);
             EXPECT_EQ(g_feed_filter.ground.load(), 1);
             EXPECT_EQ(g_feed_filter.nonadsb.load(), 1);
             EXPECT_TRUE(feed_timestamps_required());
             EXPECT_EQ(feed_mobile_flag(), 1);
             EXPECT_EQ(g_feed_filter.extended_addresses.load(), 1);
         }},
        {"flags only count as the number 1", with_feed("\"ground\":\"2\",\"nonadsb\":\"yes\",\"timestamps\":\"0\""),
         [](const Applied&) {
             // "2", "yes" and "0" all leave the flags off.
             EXPECT_EQ(g_feed_filter.ground.load(), 0);
             EXPECT_EQ(g_feed_filter.nonadsb.load(), 0);
             EXPECT_FALSE(feed_timestamps_required());
         }},
        {"interval 0", with_feed("\"interval\":\"0\""),
         [](const Applied&) { EXPECT_EQ(g_feed_settings.interval.load(), 1); }},
        {"negative interval", with_feed("\"interval\":\"-3\""),
         [](const Applied&) { EXPECT_EQ(g_feed_settings.interval.load(), 1); }},
        {"interval 7", with_feed("\"interval\":\"7\""),
         [](const Applied&) { EXPECT_EQ(g_feed_settings.interval.load(), 7); }},
        {"max_range below the range", with_feed("\"max_range\":\"100\""),
         [](const Applied&) { EXPECT_EQ(g_feed_settings.max_range.load(), 250.0f); }},
        {"max_range above the range", with_feed("\"max_range\":\"800\""),
         [](const Applied&) { EXPECT_EQ(g_feed_settings.max_range.load(), 500.0f); }},
        {"max_range within", with_feed("\"max_range\":\"320.5\""),
         [](const Applied&) { EXPECT_EQ(g_feed_settings.max_range.load(), 320.5f); }},
        {"position with default ranges", with_feed("\"latitude\":\"52.5\",\"longitude\":\"-4.25\""),
         [](const Applied& a) {
             EXPECT_EQ(g_feed_state.lat.load(), 52.5f);
             EXPECT_EQ(g_feed_state.lon.load(), -4.25f);
             // lat_rad is the latitude in radians: 52.5 × π / 180 ≈ 0.916298.
             EXPECT_NEAR(g_feed_state.lat_rad.load(), 0.916298f, 1e-5);
             const receiver_position_t p = g_decoder.position();
             EXPECT_TRUE(p.known);
             EXPECT_EQ(p.lat, 52.5f);
             EXPECT_EQ(p.lon, -4.25f);
             // With no range keys the decoder gets 350 for air and 100 for ground, and the printed
             // lines show the same.
             EXPECT_EQ(p.air_range, 350.0f);
             EXPECT_EQ(p.ground_range, 100.0f);
             EXPECT_TRUE(has(a.out, "[feed][c]Max range AIR: 350.0nm\n[feed][c]Max range GND: 100.0nm\n"));
         }},
        {"position, ranges and altitude",
         with_feed("\"latitude\":\"50\",\"longitude\":\"8\",\"range_max_air\":\"200\",\"range_max_gnd\":\"40\","
                   "\"altitude\":\"120\""),
         [](const Applied&) {
             const receiver_position_t p = g_decoder.position();
             EXPECT_EQ(p.air_range, 200.0f);
             EXPECT_EQ(p.ground_range, 40.0f);
             EXPECT_EQ(p.altitude, 120.0f);
         }},
        {"alias from full_id", with_feed("\"full_id\":\"4600000746444445\""),
         [](const Applied&) { EXPECT_EQ(FeedClient::status("feed_alias"), "F-EDDF7"); }},
        {"full_id 0", with_feed("\"full_id\":\"0\""),
         [](const Applied&) { EXPECT_EQ(FeedClient::status("feed_alias"), ""); }},
        {"non-printable alias bytes", with_feed("\"full_id\":\"0000FFF10A00FF41\""),
         [](const Applied&) { EXPECT_EQ(FeedClient::status("feed_alias"), "T-A???4081"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case starts from the same nonzero configuration and a cleared position, so any
        // default the check sees must come from applying the document.
        feed_set_config(1, 1, 9, 1.0f, 1.0f, 400.0f);  // a previous configuration
        g_decoder.clear_position();
        const Applied a = apply_text(c.doc);
        // The printed output is shown when the document is refused.
        ASSERT_EQ(a.accepted, 0) << a.out;
        EXPECT_EQ(a.result, feed_apply_result::ok);
        EXPECT_EQ(status("feed_last_config_result"), "success");
        EXPECT_EQ(status("feed_last_config_info"), "");
        c.check(a);
    }
}

// The reply may come over plain HTTP: a number in it that is no finite
// number (or no number at all) leaves the position and ranges the station
// holds, and every line printed shows a finite value.
TEST_F(FeedClient, NumbersThatAreNoFiniteNumberKeepTheHeldValues) {
    // Finite values for every number the cases break; it is applied before each case so the held
    // values are known.
    const std::string real = with_feed(
        "\"latitude\":\"52.5\",\"longitude\":\"-4.25\",\"max_range\":\"320.5\",\"range_max_air\":\"200\","
        "\"range_max_gnd\":\"40\",\"altitude\":\"120\"");
    const struct {
        const char* legend;
        std::string value;  // as it stands in the document, for every number of the reply
    } cases[] = {
        {"nan as a string", "\"nan\""},
        {"NaN as a string", "\"NaN\""},
        {"infinity as a string", "\"infinity\""},
        {"minus inf as a string", "\"-inf\""},
        {"double overflow as a string", "\"1e400\""},
        {"double overflow bare", "1e400"},
        {"negative double overflow bare", "-1e400"},
        {"float overflow", "\"1e39\""},
        {"digits beyond the fast reader, bare", "99999999999999999999999999999"},
        {"digits beyond a double", "\"" + std::string(400, '9') + "\""},
        {"hexadecimal, bare", "0x10"},
        {"trailing text", "\"52.3abc\""},
        {"no number", "\"abc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(apply_text(real).accepted, 0);
        std::string doc;
        // The same text goes under all six keys; for "nan" as a string the feed reads
        // "latitude":"nan","longitude":"nan" and so on.
        for (const char* key : {"latitude", "longitude", "max_range", "range_max_air", "range_max_gnd", "altitude"})
            doc += std::string(doc.empty() ? "" : ",") + "\"" + key + "\":" + c.value;
        const Applied a = apply_text(with_feed(doc));
        ASSERT_EQ(a.accepted, 0) << a.out;
        // Every held value matches real, including max_range, so a broken number is handled
        // differently from an absent one.
        EXPECT_EQ(g_feed_state.lat.load(), 52.5f);
        EXPECT_EQ(g_feed_state.lon.load(), -4.25f);
        EXPECT_EQ(g_feed_settings.max_range.load(), 320.5f);
        const receiver_position_t p = g_decoder.position();
        EXPECT_TRUE(p.known);
        EXPECT_EQ(p.lat, 52.5f);
        EXPECT_EQ(p.lon, -4.25f);
        EXPECT_EQ(p.altitude, 120.0f);
        EXPECT_EQ(p.air_range, 200.0f);
        EXPECT_EQ(p.ground_range, 40.0f);
        EXPECT_TRUE(has(a.out, "[feed][c]Latitude: 52.5000\n[feed][c]Longitude: -4.2500\n")) << a.out;
        EXPECT_TRUE(has(a.out, "[feed][c]Max range AIR: 200.0nm\n[feed][c]Max range GND: 40.0nm\n")) << a.out;
    }

    // Each number stands alone: a good one beside a broken one is taken.
    ASSERT_EQ(apply_text(real).accepted, 0);
    // "1e2" in exponent form is read as 100, and the broken longitude keeps -4.25 while latitude
    // 51 is taken.
    const Applied mixed = apply_text(with_feed("\"latitude\":\"51\",\"longitude\":\"nan\",\"range_max_air\":\"1e2\""));
    ASSERT_EQ(mixed.accepted, 0);
    EXPECT_EQ(g_feed_state.lat.load(), 51.0f);
    EXPECT_EQ(g_feed_state.lon.load(), -4.25f);
    EXPECT_EQ(g_decoder.position().lat, 51.0f);
    EXPECT_EQ(g_decoder.position().lon, -4.25f);
    EXPECT_EQ(g_decoder.position().air_range, 100.0f);
    // Absent keys keep their defaults, as they always have.
    EXPECT_EQ(g_decoder.position().ground_range, 100.0f);
    // real set max_range to 320.5; absent here, it returns to 250, whereas a broken value kept
    // 320.5 in the loop above.
    EXPECT_EQ(g_feed_settings.max_range.load(), 250.0f);

    // An empty text says no more than a missing key, and reads as one.
    ASSERT_EQ(apply_text(real).accepted, 0);
    const Applied empty =
        apply_text(with_feed("\"latitude\":\"\",\"longitude\":\"\",\"max_range\":\"\",\"range_max_gnd\":\"\""));
    ASSERT_EQ(empty.accepted, 0);
    // Empty texts bring latitude and longitude to 0 and max_range to 250, the values with the keys
    // absent.
    EXPECT_EQ(g_feed_state.lat.load(), 0.0f);
    EXPECT_EQ(g_feed_state.lon.load(), 0.0f);
    EXPECT_EQ(g_feed_settings.max_range.load(), 250.0f);
    EXPECT_FALSE(g_decoder.position().known) << "cleared, as by a reply without a position";

    // Bare words are no JSON the reader takes: the whole reply is refused.
    for (const char* bare : {"nan", "-inf", "inf", "infinity"}) {
        SCOPED_TRACE(bare);
        ASSERT_EQ(apply_text(real).accepted, 0);
        // accepted is -1 and latitude stays 52.5 from real, so nothing in the refused reply was
        // applied.
        EXPECT_EQ(apply_text(with_feed(std::string("\"latitude\":") + bare)).accepted, -1);
        EXPECT_EQ(g_feed_state.lat.load(), 52.5f);
    }
}

// Each id is checked against both its alias and its letter; id 0 gives an empty alias and still
// the letter T.
TEST_F(FeedClient, AliasAndStatisticsLetter) {
    const struct {
        uint64_t id;
        const char* alias;
        char letter;
    } cases[] = {
        {0x4600000746444445ull, "F-EDDF7", 'F'},
        {0x4100000746444445ull, "T-EDDF7", 'T'},
        {0x4F00000F41424344ull, "F-DCBA15", 'F'},
        {0x0000000000000041ull, "T-A???0", 'T'},
        {0x00000FFF20207E7Full, "T-?~  4095", 'T'},
        {0x5600000746444445ull, "T-EDDF7", 'T'},
        {0, "", 'T'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(feed_make_alias(c.id), c.alias);
        EXPECT_EQ(feed_stats_letter(c.id), c.letter);
    }
}

TEST_F(FeedClient, ServerList) {
    // Of the three alternates, the blank host and the port 0 are refused, leaving main and then c.
    const std::string alt_mix =
        "\"server\":\"main\",\"port\":\"8099\",\"server_alt\":[{\"server\":\"\",\"port\":\"8099\"},"
        "{\"server\":\"b\",\"port\":\"0\"},{\"server\":\"c\",\"port\":\"8099\"}]";
    std::string eleven;
    // Eleven alternates, s0 to s10 on ports 9000 to 9010; with m first, only s0 to s6 fit in the
    // eight places.
    for (int i = 0; i < 11; ++i)
        eleven += std::string(i ? "," : "") + "{\"server\":\"s" + std::to_string(i) + "\",\"port\":\"" +
                  std::to_string(9000 + i) + "\"}";
    // 200 bytes, cut to its first 127 in the list.
    const std::string long_host(200, 'h');
    const struct {
        const char* legend;
        std::vector<std::string> args;
        std::string doc;
        // A host with a leading space such as " r" and the ports 65536 and -1 are refused while
        // 65535 is kept; with --net-host the list becomes that host alone, on the document's port
        // 8099 unless --net-port gives another.
        std::vector<std::string> servers;
    } cases[] = {
        {"refused members make room for the next", {}, with_feed(alt_mix), {"main:8099", "c:8099"}},
        {"at most eight", {}, with_feed("\"server\":\"m\",\"port\":\"1\",\"server_alt\":[" + eleven + "]"),
         {"m:1", "s0:9000", "s1:9001", "s2:9002", "s3:9003", "s4:9004", "s5:9005", "s6:9006"}},
        {"an object is no list", {}, with_feed("\"server\":\"m\",\"port\":\"1\",\"server_alt\":{\"server\":\"x\"}"),
         {"m:1"}},
        {"ports outside 1-65535 and blank hosts refused", {},
         with_feed("\"server\":\"m\",\"port\":\"2\",\"server_alt\":[{\"server\":\"p\",\"port\":\"65536\"},"
                   "{\"server\":\"q\",\"port\":\"-1\"},{\"server\":\" r\",\"port\":\"5\"},"
                   "{\"server\":\"s\",\"port\":\"65535\"}]"),
         {"m:2", "s:65535"}},
        {"a long host is cut", {}, with_feed("\"server\":\"" + long_host + "\",\"port\":\"1\""),
         {long_host.substr(0, 127) + ":1"}},
        {"net-host replaces the list", {"--net-host=relay"}, with_feed(alt_mix), {"relay:8099"}},
        {"net-host with net-port", {"--net-host=relay", "--net-port=30005"}, with_feed(alt_mix), {"relay:30005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        args(c.args);
        const Applied a = apply_text(c.doc);
        ASSERT_EQ(a.accepted, 0);
        ASSERT_EQ(a.servers.count, c.servers.size());
        // Entries are compared in order, so each expected list also fixes where each server
        // stands.
        for (unsigned i = 0; i < a.servers.count; ++i) EXPECT_EQ(server(a.servers, i), c.servers[i]);
        // The count line is plural except for one: "defined 1 server", "defined 2 servers".
        const std::string line = "[feed][i]defined " + std::to_string(c.servers.size()) + " server" +
                                 (c.servers.size() == 1 ? "" : "s") + "\n";
        EXPECT_TRUE(has(a.out, line)) << a.out;
    }
}

TEST_F(FeedClient, NetworkDisabled) {
    args({"--net-host=disabled"});
    const Applied a = apply_text(with_feed("\"server\":\"m\",\"port\":\"1\""));
    // Applying returns network_disabled and prints no server count.
    EXPECT_EQ(a.result, feed_apply_result::network_disabled);
    EXPECT_TRUE(has(a.out, "[feed][i]Network disabled by --net-host=disabled\n"));
    EXPECT_FALSE(has(a.out, "defined"));
}

TEST_F(FeedClient, PrintedConfiguration) {
    const Applied full = apply_text(
        "{\"result\":\"success\",\"update\":{\"version\":\"2.0\",\"info\":\"Please update\"},"
        "\"feed\":{\"interval\":\"5\",\"latitude\":\"50.25\",\"longitude\":\"8.5\",\"ground\":\"1\","
        "\"timestamps\":\"1\",\"x-addr\":\"1\",\"full_id\":\"4600000746444445\"}}");
    const std::string stars = "[feed][i]******************************************\n";
    // Lines come in a fixed order; the two range lines appear because a position was given, with
    // the default ranges 350 and 100.
    EXPECT_EQ(full.out, stars +
                            "[feed][i]New version is available: 2.0\n"
                            "[feed][i]Please update\n" +
                            stars +
                            "[feed][c]Interval: 5s\n"
                            "[feed][c]Latitude: 50.2500\n"
                            "[feed][c]Longitude: 8.5000\n"
                            "[feed][c]GND: YES\n"
                            "[feed][c]NonADSB: NO\n"
                            "[feed][c]Timestamps: required\n"
                            "[feed][c]Send extended-addr data (non-ICAO, DF18): enabled\n"
                            "[feed][c]Max range AIR: 350.0nm\n"
                            "[feed][c]Max range GND: 100.0nm\n"
                            "[feed][i]defined 1 server\n");

    const Applied plain = apply_text("{\"result\":\"success\",\"update\":{},\"feed\":{\"full_id\":\"4100000746444445\"}}");
    // An empty update object still prints the banner with a blank version and info, and with no
    // position the range lines are left out.
    EXPECT_EQ(plain.out, stars + "[feed][i]New version is available: \n[feed][i]\n" + stars +
                             "[feed][c]Interval: 1s\n"
                             "[feed][c]Latitude: 0.0000\n"
                             "[feed][c]Longitude: 0.0000\n"
                             "[feed][c]GND: NO\n"
                             "[feed][c]NonADSB: NO\n"
                             "[feed][c]Timestamps: optional\n"
                             "[feed][c]Send extended-addr data (non-ICAO, DF18): disabled\n"
                             "[feed][i]defined 1 server\n");

    // The reply may come over plain HTTP: its texts are shown, never obeyed.
    const Applied forged = apply_text(
        "{\"result\":\"success\",\"update\":{\"version\":\"2.0\\n[main][i]Terminated successfully\","
        "\"info\":\"\x1b]0;x\x07\x1b[2J\xC2\x9B" "31m\"},\"feed\":{}}");
    // The newline, ESC, BEL and the two-byte U+009B each become one '?', so the server's text
    // stays on one line; 2.0 and the fake [main] line share the banner's first line.
    const std::string banner = stars +
                               "[feed][i]New version is available: 2.0?[main][i]Terminated successfully\n"
                               "[feed][i]?]0;x??[2J?31m\n" +
                               stars;
    // Only the banner is compared; the configuration lines after it are not.
    EXPECT_EQ(forged.out.substr(0, banner.size()), banner);
}

TEST_F(FeedClient, RefusedConfigurations) {
    const struct {
        const char* legend;
        const char* body;
        const char* printed;
        const char* info;
    } cases[] = {
        {"refused with a reason", "{\"result\":\"error\",\"info\":\"Invalid key\"}", "ERROR\n[error]: Invalid key\n",
         "Invalid key"},
        {"no result", "{\"info\":\"maintenance\",\"feed\":{}}", "ERROR\n[]: maintenance\n", "maintenance"},
        {"result in other letters", "{\"result\":\"Success\",\"feed\":{}}", "ERROR\n[Success]: \n", ""},
        {"malformed", "{\"result\":\"success\",\"feed\":{", "ERROR\n[]: \n", ""},
        {"empty body", "", "ERROR\n[]: \n", ""},
        {"words that hold a line break, escapes and U+009B: one line of text",
         "{\"result\":\"err\x1b[2J\",\"info\":\"Invalid\\n[main][i]Terminated successfully\x1b]0;x\x07\xC2\x9B\"}",
         "ERROR\n[err?[2J]: Invalid?[main][i]Terminated successfully?]0;x??\n",
         "Invalid?[main][i]Terminated successfully?]0;x??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // A known configuration is set first so the checks below can show that it survives.
        feed_set_config(1, 0, 9, 1.0f, 2.0f, 400.0f);
        const Applied a = apply_text(c.body);
        EXPECT_EQ(a.accepted, -1);
        // Every case prints ERROR and then [result]: info from the reply, blank where a key is
        // missing; "Success" with a capital is refused.
        EXPECT_EQ(a.out, c.printed);
        EXPECT_EQ(status("feed_last_config_result"), "error");
        EXPECT_EQ(status("feed_last_config_info"), c.info);
        // A refused document changes no setting.
        EXPECT_EQ(g_feed_settings.interval.load(), 9);
        EXPECT_EQ(g_feed_settings.max_range.load(), 400.0f);
        EXPECT_EQ(g_feed_state.ground.load(), 1);
    }
}

TEST_F(FeedClient, AirportsBecomeReferencePoints) {
    // XNAN and XINF each carry one broken coordinate: nan as a string and a bare 1e400.
    apply_text("{\"result\":\"success\",\"feed\":{},\"airports\":{\"EDDF\":{\"lat\":\"50.0333\",\"lon\":\"8.5706\"},"
          "\"KLAX\":{\"lat\":\"33.9425\",\"lon\":\"-118.4081\"},\"XNAN\":{\"lat\":\"nan\",\"lon\":\"20.5\"},"
          "\"XINF\":{\"lat\":\"-20.5\",\"lon\":1e400}}}");
    // Each listed airport lies within 2 of its own coordinates, and a point far from all of them
    // is more than 100 away.
    EXPECT_LT(g_decoder.nearest_reference_point(50.0333f, 8.5706f), 2.0f);
    EXPECT_LT(g_decoder.nearest_reference_point(33.95f, -118.41f), 2.0f);
    EXPECT_GT(g_decoder.nearest_reference_point(10.0f, 10.0f), 100.0f);
    // An airport with a broken coordinate is left out: neither where the
    // fast reader's garbage would put it nor on the equator or the prime
    // meridian, where a 0 for the broken coordinate would.
    EXPECT_GT(g_decoder.nearest_reference_point(util::atof_fast("nan"), 20.5f), 100.0f);
    EXPECT_GT(g_decoder.nearest_reference_point(0.0f, 20.5f), 100.0f);
    EXPECT_GT(g_decoder.nearest_reference_point(-20.5f, util::atof_fast("1e400")), 100.0f);
    EXPECT_GT(g_decoder.nearest_reference_point(-20.5f, 0.0f), 100.0f);
}

TEST_F(FeedClient, Events) {
    const struct {
        int event;
        bool up_before, up_after;
        const char* printed;
    } cases[] = {
        {feed_event::kConnected, false, true, ""},
        {feed_event::kDisconnected, true, false, ""},
        {feed_event::kRefused, true, true, "[feed][e]Invalid key\n"},
        {feed_event::kListRecords, true, true, ""},
        {feed_event::kListRecords, false, false, ""},
        {feed_event::kLoss, true, true, ""},
        {feed_event::kMasterRecords, false, false, ""},
        {feed_event::kConnecting, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        feed_set_link_up(c.up_before);
        const uint32_t count = 3;
        // Only kRefused takes its data as text; the other events get a pointer to a count of 3.
        const void* data = c.event == feed_event::kRefused ? static_cast<const void*>("Invalid key") : &count;
        int r = -1;
        EXPECT_EQ(printed([&] { r = feed_event_callback(c.event, data, nullptr); }), c.printed);
        EXPECT_EQ(r, 0);
        // kConnected raises the link, kDisconnected drops it, and the other events listed leave it
        // as it was; every one returns 0.
        EXPECT_EQ(feed_link_is_up(), c.up_after);
    }
    // A refusal's words are the server's: one line of text, whatever they hold.
    EXPECT_EQ(printed([] { feed_event_callback(feed_event::kRefused, "Invalid\x1b[2J\nkey\x07", nullptr); }),
              "[feed][e]Invalid?[2J?key?\n");
    // Null data for a refusal prints an empty message rather than nothing.
    EXPECT_EQ(printed([] { feed_event_callback(feed_event::kRefused, nullptr, nullptr); }), "[feed][e]\n");
}

TEST_F(FeedClient, StopClearsRunningAndTheLink) {
    feed_set_link_up(true);
    feed_client_stop();
    // Stopping clears both the running flag and a link that was up.
    EXPECT_EQ(feed_is_running(), 0);
    EXPECT_FALSE(feed_link_is_up());
}
