// The web UI's request handler, called as the server calls it, answering on
// one end of a socket pair: what it answers and saves. What a browser may
// change, and under which names the secrets are read, is in
// web_guard_thread_test.cpp.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/web_guard.h"
#include "app/web_pages.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/http_server.h"
#include "foundation/monitor.h"
#include "support/command_line.h"
#include "support/json_check.h"
#include "support/loopback_httpd.h"
#include "support/test_support.h"
#include "web_ui_fixture.h"

using libcommon_impl::ArgsData;
using namespace testing_support;

namespace {

using Reply = WebUiReply;

class WebUiTest : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
        args({});
    }
};

// A reply that holds the sharing key, which no cache may keep.
std::string private_reply(const char* type, const std::string& body) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + kNoSniff +
           "Cache-Control: no-store\r\n\r\n" + body;
}

}  // namespace

TEST_F(WebUiTest, SaveWritesEditableAndMaintainedKeys) {
    dir_.write("k.ini", "receiver=\"beast\"\r\nhttpd=\"no\"\r\ndns-mode=\"ping\"\r\nbind-interface=\"\"\r\n");
    read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
    Reply r = call("/save.bin", "qorvkey=0123456789ABCDEF&mlat=yes&receiver=avr-tcp&host=10.0.0.2%3A30002&unknown=x");
    EXPECT_EQ(r.handled, 1);
    EXPECT_EQ(r.bytes,
              "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nLocation: "
              "/settings.html?time=\r\nConnection: close\r\n" +
                  kNoSniff + "\r\n");
    EXPECT_EQ(dir_.read("k.ini"),
              "receiver=\"avr-tcp\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nhost=\"10.0.0.2:30002\"\r\nmlat=\"yes\"\r\n"
              "mlat-without-gps=\"yes\"\r\nhttpd=\"no\"\r\nbind-interface=\"\"\r\ndns-mode=\"ping\"\r\n");
}

TEST_F(WebUiTest, SaveRefusals) {
    const std::string before = "receiver=\"beast\"\r\n";
    struct Case {
        const char* legend;
        bool writable;
        std::string query;
        std::string reply_start;
        std::string named;  // how the refusal names the key and the value, as text
    };
    const Case cases[] = {
        {"read-only file", false, "receiver=dvbt", text_reply("Config file is not writable!"), ""},
        {"line break in a value", true, "receiver=dvbt&procargs=x%0d%0awrite-pid%3d/etc/passwd",
         "HTTP/1.1 200 OK\r\n", "Not saved: procargs \"x\\x0d\\x0awrite-pid=/etc/passwd\" is refused: it holds a line"},
        {"lower-case line feed alone", true, "host=a%0ab", "HTTP/1.1 200 OK\r\n",
         "Not saved: host \"a\\x0ab\" is refused"},
        {"both kinds of quote and a blank", true, "procargs=%22a+'b%22", "HTTP/1.1 200 OK\r\n",
         "Not saved: procargs \"\"a 'b\"\" is refused: it holds both kinds of quote"},
        {"tab", true, "procargs=a%09b", "HTTP/1.1 200 OK\r\n", "Not saved: procargs \"a\\x09b\" is refused"},
        {"a byte that is not UTF-8", true, "host=a%0a%E9", "HTTP/1.1 200 OK\r\n",
         "Not saved: host \"a\\x0a\xEF\xBF\xBD\" is refused"},
        // A terminal or editor set for 8-bit controls acts on both as on U+009B.
        {"U+009B (CSI)", true, "host=a%C2%9Bb", "HTTP/1.1 200 OK\r\n",
         "Not saved: host \"a\\xc2\\x9bb\" is refused: it holds a line break or another control character."},
        {"a raw 0x9B", true, "procargs=a%9Bb", "HTTP/1.1 200 OK\r\n",
         "Not saved: procargs \"a\xEF\xBF\xBD" "b\" is refused: it holds a line break or another control character."},
        {"U+0085 (NEL)", true, "gt=1%C2%852", "HTTP/1.1 200 OK\r\n",
         "Not saved: gt \"1\\xc2\\x852\" is refused: it holds a line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir_.write("k.ini", before);
        config_writable = c.writable;
        Reply r = call("/save.bin", c.query);
        EXPECT_EQ(r.handled, 1);
        EXPECT_EQ(r.bytes.compare(0, c.reply_start.size(), c.reply_start), 0) << r.bytes;
        EXPECT_EQ(r.body().compare(0, c.named.size(), c.named), 0) << r.bytes;
        EXPECT_EQ(dir_.read("k.ini"), before);
    }
}

// A letter beyond ASCII is text, in UTF-8 or as the owner's Latin-1 byte,
// even where its UTF-8 form holds a byte 0x80 to 0x9F ("Û", C3 9B); a C1
// control is refused only when new: the file's own value and the one in
// effect, sent back unchanged, keep their bytes.
TEST_F(WebUiTest, SaveTellsLettersFromC1Controls) {
    struct Case {
        const char* legend;
        std::string file_host;             // the file's host value, none when empty
        std::vector<std::string> cmdline;  // for the value in effect
        std::string query;
        std::string saved;  // host as the file then holds it
    };
    const Case cases[] = {
        {"U+00FC as UTF-8", "", {}, "host=Z%C3%BCrich", "Z\xC3\xBCrich"},
        {"U+00FC as a Latin-1 byte", "", {}, "host=Z%FCrich", "Z\xFCrich"},
        {"U+00DB, whose UTF-8 form ends in 0x9B", "", {}, "host=%C3%9B", "\xC3\x9B"},
        {"U+009B the file holds, sent back", "a\xC2\x9B", {}, "host=a%C2%9B", "a\xC2\x9B"},
        {"a raw 0x9B the file holds, sent back", "a\x9B", {}, "host=a%9B", "a\x9B"},
        {"a raw 0x9B the file holds, sent back as the page shows it", "a\x9B", {}, "host=a%EF%BF%BD", "a\x9B"},
        {"U+0085 in effect, sent back", "", {"--host=a\xC2\x85"}, "host=a%C2%85", "a\xC2\x85"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        args(c.cmdline);
        dir_.write("k.ini", "receiver=\"beast\"\r\n" + (c.file_host.empty() ? "" : "host=\"" + c.file_host + "\"\r\n"));
        const Reply r = call("/save.bin", c.query);
        EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
        std::map<std::string, std::string> after;
        read_config(after, dir_.file("k.ini").c_str());
        EXPECT_EQ(after["host"], c.saved);
    }
}

TEST_F(WebUiTest, ConfigJson) {
    dir_.write("k.ini", "receiver=\"beast\"\nhost='a\"b\\c'\nhttpd=\"no\"\nlog-base=\"/tmp/x\"\n");
    read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
    args({"--qorvkey=CMDLINEKEY123456", "--path=/dev/ttyUSB1"});
    config_writable = false;
    Reply r = call("/config.json", "time=1");
    EXPECT_EQ(r.handled, 1);
    const std::string live =
        "{\"version\":1,\"receiver\":\"beast\",\"qorvkey\":\"CMDLINEKEY123456\",\"host\":\"a\\\"b\\\\c\",\"path\":"
        "\"/dev/ttyUSB1\",\"bs\":\"yes\",\"raw\":\"\",\"baudrate\":\"\",\"logmode\":\"\",\"procargs\":\"\",\"windowmode\":"
        "\"\",\"logpath\":\"\",\"autostart\":\"\",\"gt\":\"\",\"mpx\":\"\",\"mlat\":\"\",\"mlat-without-gps\":\"\"}";
    const std::string file =
        "{\"version\":1,\"receiver\":\"beast\",\"qorvkey\":\"\",\"host\":\"a\\\"b\\\\c\",\"path\":\"\",\"bs\":\"\","
        "\"raw\":\"\",\"baudrate\":\"\",\"logmode\":\"\",\"procargs\":\"\",\"windowmode\":\"\",\"logpath\":\"\","
        "\"autostart\":\"\",\"gt\":\"\",\"mpx\":\"\",\"mlat\":\"\",\"mlat-without-gps\":\"\"}";
    EXPECT_EQ(r.body(), "{\"version\":1,\"os\":\"Linux\",\"live\":" + live + ",\"file\":" + file +
                            ",\"maintained\":{\"version\":1,\"httpd\":\"no\",\"log-base\":\"/tmp/x\"},\"writable\":0}");
    EXPECT_EQ(r.bytes, private_reply("text/plain", r.body()));
}

// An unset `bs` is reported as the program takes it, so the settings page
// preselects that and an unchanged Save does not turn the output off.
TEST_F(WebUiTest, ConfigJsonReportsTheBsValueInEffect) {
    struct Case {
        const char* legend;
        const char* file;
        bool builtin;
        const char* live;
    };
    const Case cases[] = {
        {"generic system, unset", "receiver=\"beast\"\n", false, "yes"},
        {"built-in system, unset", "receiver=\"beast\"\n", true, "no"},
        {"set in the file", "bs=\"no\"\n", false, "no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir_.write("k.ini", c.file);
        ArgsData::instance()->config.clear();
        read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
        g_sel.builtin_system = c.builtin ? 1 : 0;
        const std::string body = call("/config.json").body();
        EXPECT_NE(body.find(std::string("\"live\":{\"version\":1,") + "\"receiver\""), std::string::npos) << body;
        const size_t live = body.find("\"live\":"), file = body.find("\"file\":");
        const size_t bs = body.find("\"bs\":\"", live);
        ASSERT_LT(bs, file) << body;
        EXPECT_EQ(body.substr(bs, 6 + std::strlen(c.live) + 1), std::string("\"bs\":\"") + c.live + "\"") << body;
    }
    g_sel.builtin_system = 0;
}

// Each page view reads the file again; its invalid lines were reported
// when the program read it and are not reported at every view.
TEST_F(WebUiTest, ConfigJsonReportsInvalidLinesOncePerChange) {
    dir_.write("k.ini", "\xEF\xBB\xBFreceiver=\"beast\"\rnot a setting\rhost=h\r");
    testing::internal::CaptureStderr();
    read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
    for (int i = 0; i < 3; ++i) {
        Reply r = call("/config.json");
        EXPECT_NE(r.body().find("\"file\":{\"version\":1,\"receiver\":\"beast\",\"qorvkey\":\"\",\"host\":\"h\""),
                  std::string::npos)
            << r.body();
    }
    dir_.write("k.ini", "receiver=\"avr\"\nstill not one\n");
    call("/config.json");
    call("/config.json");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "libcommon read_config invalid line - not a setting\n"
              "libcommon read_config invalid line - still not one\n");
}

TEST_F(WebUiTest, MonitorTextAndJson) {
    Monitor::instance()->set("zz_web_test", "va\"l\\ue");
    Reply t = call("/monitor.txt");
    EXPECT_NE(t.body().find("zz_web_test=\"va\"l\\ue\"\r\n"), std::string::npos) << t.body();
    Reply j = call("/monitor.json");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
    EXPECT_EQ(j.bytes.compare(0, head.size(), head), 0) << j.bytes;
    std::string body = j.body();
    EXPECT_EQ(body.front(), '{');
    EXPECT_EQ(body.back(), '}');
    EXPECT_NE(body.find("\"zz_web_test\":\"va\\\"l\\\\ue\""), std::string::npos) << body;
}

TEST_F(WebUiTest, PagesWithTheirExactLengths) {
    struct Case {
        const char* path;
        web_page_t page;
        const char* type;
        const char* title;
    };
    const Case cases[] = {
        {"/", web_status_page(), "text/html", "<title>QORV Feeder Status</title>"},
        {"/index.html", web_status_page(), "text/html", "Taldoria Feeder/Decoder"},
        {"/settings.html", web_settings_page(), "text/html", "<title>QORV Feeder Settings</title>"},
        {"/restart.html", web_restart_page(), "text/html", "<title>QORV Feeder Restart</title>"},
        {"/shutdown.html", web_shutdown_page(), "text/html", "<title>QORV Feeder Shutdown</title>"},
        {"/tracked.html", web_tracked_page(), "text/html", "<title>QORV Feeder Tracked Aircraft</title>"},
        {"/jquery.js", web_jquery(), "text/javascript", "jQuery v1.11.1"},
        {"/qorv.css", web_style_sheet(), "text/css", "td.comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = call(c.path);
        EXPECT_EQ(r.handled, 1);
        // The pages that save, restart or stop hold the token in place of
        // its mark; the others go out as they stand. Only the replies that
        // hold the sharing key are kept from caches: a page kept for Back
        // shows the owner's edits again.
        const std::string body = web_page_text(c.page, station_token());
        const bool html = std::string(c.type) == "text/html";
        EXPECT_EQ(r.head(), std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                                (html ? kPageGuard : kNoSniff) + "\r\n");
        EXPECT_EQ(r.body(), body);
        EXPECT_EQ(r.body().find(kWebTokenMark), std::string::npos);
        EXPECT_NE(body.find(c.title), std::string::npos);
    }
    EXPECT_EQ(web_jquery().length, 95786u);
    EXPECT_EQ(std::string(web_style_sheet().text, web_style_sheet().length),
              "td.comment {\n\tfont-style:italic;\n\tcolor: #999;\n}\n\nbody {\n\tfont-family: Verdana, sans-serif;\n}");
    EXPECT_EQ(web_style_sheet().length, 93u);
    // The pages put station values in as text, never as markup.
    for (web_page_t p : {web_status_page(), web_settings_page(), web_tracked_page(), web_restart_page()}) {
        std::string s(p.text, p.length);
        EXPECT_EQ(s.find(".html("), std::string::npos);
        EXPECT_NE(s.find("src=\"jquery.js\""), std::string::npos);
        EXPECT_NE(s.find("href=\"qorv.css\""), std::string::npos);
    }
}

TEST_F(WebUiTest, ShutdownRestartAndTimeSync) {
    Reply r = call("/shutdown.html");
    EXPECT_EQ(Monitor::instance()->values().at("shutdown"), "yes");
    EXPECT_EQ(g_settings.running.load(), 1);  // the page alone stops nothing
    r = call("/shutdown.bin", "time=5");
    EXPECT_EQ(r.bytes, text_reply("OK"));
    EXPECT_EQ(g_settings.running.load(), 0);
    EXPECT_EQ(g_restart.load(), 0);

    reset_settings();
    Monitor::instance()->set("shutdown", "no");
    call("/restart.html");
    EXPECT_EQ(Monitor::instance()->values().at("shutdown"), "yes");
    r = call("/restart.bin");
    EXPECT_EQ(r.bytes, text_reply("OK"));
    EXPECT_EQ(g_settings.running.load(), 0);
    EXPECT_EQ(g_restart.load(), 1);

    reset_settings();
    r = call("/timesync.bin");
    EXPECT_EQ(r.bytes, fixed_reply("HTTP/1.1 403 Forbidden", "FORBIDDEN :>"));
    g_sel.builtin_system = 1;
    r = call("/timesync.bin");
    EXPECT_EQ(r.bytes, text_reply("OK"));
}

TEST_F(WebUiTest, DocumentRootTakesThePages) {
    g_sel.docroot_in_use = 1;
    for (const char* p : {"/", "/index.html", "/settings.html", "/jquery.js", "/qorv.css", "/flights.json"}) {
        SCOPED_TRACE(p);
        Reply r = call(p);
        EXPECT_EQ(r.handled, 0);
        EXPECT_EQ(r.bytes, "");
    }
    EXPECT_EQ(call("/config.json").handled, 1);
    EXPECT_EQ(call("/restart.bin").bytes, text_reply("OK"));
    g_sel.docroot_in_use = 0;
    EXPECT_EQ(call("/flights.json").handled, 0);  // the store's
    EXPECT_EQ(call("/nothing.html").handled, 0);
}

TEST(WebUiFlights, PublishStoresBothForms) {
    struct Case {
        const char* legend;
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"empty", "qorv_callback({});", "{}"},
        {"one entry", "qorv_callback({\"x4b1234\":[\"4B1234\"]});", "{\"x4b1234\":[\"4B1234\"]}"},
        {"no prefix", "{\"a\":1});", "{}"},
        {"no suffix", "qorv_callback({}", "{}"},
        {"too short", "qorv_callback(", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        publish_flights_json(c.text.c_str());
        std::string js, json;
        ASSERT_TRUE(http_server().content("flights.js", &js));
        ASSERT_TRUE(http_server().content("flights.json", &json));
        EXPECT_EQ(js, c.text);
        EXPECT_EQ(json, c.json);
    }
}

TEST(WebUiJson, Escaping) {
    EXPECT_EQ(json_escape("plain text 123"), "plain text 123");
    EXPECT_EQ(json_escape("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(json_escape(std::string("\n\r\t\x01\x1f", 5)), "\\n\\r\\t\\u0001\\u001f");
    EXPECT_EQ(json_escape("\xc3\xa9"), "\xc3\xa9");  // UTF-8 unchanged
    EXPECT_EQ(json_escape("caf\xe9 \xe2\x82\xac\xe2\x82"), "caf\\ufffd \xe2\x82\xac\\ufffd\\ufffd");
}

// A save changes what the request names and nothing else: the file's other
// keys, comments and blank lines stay as they stand, editable keys the
// request leaves out keep their values, and one sent empty is removed.
TEST_F(WebUiTest, SaveKeepsWhatItDoesNotSet) {
    const std::string others =
        "# station on the roof\r\n"
        "mlat-server = 'mlat.example:31090'\r\n"
        "net-proto=udp ; tried tcp first\r\n"
        "\r\n"
        "gps-ip=\"10.0.0.9\"\r\n"
        "self-kill=\"yes\"\r\n"
        "sleep=\"20\"\r\n"
        "raw-record=\"yes\"\r\n"
        "not a setting\r\n"
        "Receiver=\"other case, another key\"\r\n";
    dir_.write("k.ini", "receiver=\"beast\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nhost=\"10.0.0.1:30005\"\r\n" + others +
                            "gt=\"90\"\r\nhttpd=\"yes\"\r\nreceiver=\"shadowed\"\r\n");
    testing::internal::CaptureStderr();  // the invalid line, reported once
    read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
    Reply r = call("/save.bin", "receiver=avr-tcp&host=&mlat=yes");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
    EXPECT_EQ(dir_.read("k.ini"),
              "receiver=\"avr-tcp\"\r\nqorvkey=\"0123456789ABCDEF\"\r\ngt=\"90\"\r\nmlat=\"yes\"\r\n"
              "mlat-without-gps=\"yes\"\r\nhttpd=\"yes\"\r\n" +
                  others);

    // Saved again unchanged: the same file.
    const std::string once = dir_.read("k.ini");
    call("/save.bin", "receiver=avr-tcp");
    EXPECT_EQ(dir_.read("k.ini"), once);
}

// Each name and value is decoded once; a query that does not decode as
// sent is a bad request and changes nothing.
TEST_F(WebUiTest, SaveDecodesOnceAndStrictly) {
    const std::string before = "receiver=\"beast\"\r\nprocargs=\"--gain 40\"\r\n";
    dir_.write("k.ini", before);
    call("/save.bin", "procargs=%2541+100%25&host=a%3Db");
    EXPECT_EQ(dir_.read("k.ini"), "receiver=\"beast\"\r\nhost=\"a=b\"\r\nprocargs=\"%41 100%\"\r\n");

    std::string many;
    for (int i = 0; i < 257; ++i) many += "x" + std::to_string(i) + "=1&";
    many += "qorvkey=0123456789ABCDEF";
    struct Case {
        const char* legend;
        std::string query;
    };
    const Case cases[] = {
        {"not hexadecimal", "receiver=avr&procargs=%zz"},
        {"lone percent", "receiver=avr&procargs=100%"},
        {"escaped NUL", "receiver=avr%00&procargs=x"},
        {"more than 256 parameters", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir_.write("k.ini", before);
        Reply r = call("/save.bin", c.query);
        EXPECT_EQ(r.bytes, kBadRequest);
        EXPECT_EQ(dir_.read("k.ini"), before);
    }
}

// A Save writes back every value the file holds as the file reads it:
// whether the page sends it unchanged or the request leaves it out. The
// maintained keys and other lines come from the file as it stands at the
// Save, edits made while the program runs included.
TEST_F(WebUiTest, SaveKeepsEveryValueWhole) {
    const char* values[] = {
        "--x \"a b\" --y", "it's", "a b", "a;b", "#x", " lead and trail ", "'", "\"", "a\"b'c", "tab\there",
    };
    // At start-up the file said otherwise; edited since.
    ArgsData::instance()->config["log-rotate"] = "old";
    for (const char* v : values) {
        SCOPED_TRACE(v);
        for (const bool page_sends_it : {true, false}) {
            SCOPED_TRACE(page_sends_it ? "sent back unchanged" : "left out");
            std::string line;
            // The file as an owner would write the value.
            if (std::string(v).find('"') == std::string::npos)
                line = std::string("procargs=\"") + v + "\"";
            else if (std::string(v).find('\'') == std::string::npos)
                line = std::string("procargs='") + v + "'";
            else
                line = std::string("procargs=") + v;
            dir_.write("k.ini", "receiver=\"beast\"\r\n" + line + "\r\nlog-rotate='new \"x\"'\r\nmlat-server=a;b\r\n");
            std::map<std::string, std::string> before;
            read_config(before, dir_.file("k.ini").c_str());
            ASSERT_EQ(before["procargs"], v);
            std::string query = "gt=45&receiver=beast";
            if (page_sends_it) query += "&procargs=" + query_value(v);
            Reply r = call("/save.bin", query);
            EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
            std::map<std::string, std::string> after;
            read_config(after, dir_.file("k.ini").c_str());
            EXPECT_EQ(after["procargs"], v) << dir_.read("k.ini");
            EXPECT_EQ(after["gt"], "45");
            EXPECT_EQ(after["log-rotate"], "new \"x\"");
            EXPECT_EQ(after["mlat-server"], "a");
            EXPECT_NE(dir_.read("k.ini").find("\r\nmlat-server=a;b\r\n"), std::string::npos) << dir_.read("k.ini");
        }
    }
    // A new value the file could not say whole is refused, naming its key
    // and the value.
    dir_.write("k.ini", "receiver=\"beast\"\r\n");
    Reply r = call("/save.bin", "gt=" + query_value("a\"b 'c"));
    EXPECT_EQ(r.body().compare(0, 56, "Not saved: gt \"a\"b 'c\" is refused: it holds both kinds o"), 0) << r.body();
    EXPECT_EQ(dir_.read("k.ini"), "receiver=\"beast\"\r\n");
}

// The settings page shows the file's values as /config.json sends them, a
// byte that is not UTF-8 as U+FFFD, and sends them back so: a Save that
// changed nothing keeps the file's bytes. An unchanged log directory or
// decoder would otherwise turn into one that does not exist, and every
// Save from the page would fail.
TEST_F(WebUiTest, SaveKeepsTheFilesBytes) {
    const std::string logs = dir_.path() + "/caf\xE9";
    const std::string file = "receiver=\"dvbt\"\r\nprocargs=\"--name caf\xE9\"\r\npath=\"/opt/caf\xE9/dump1090\"\r\n"
                             "logpath=\"" + logs + "\"\r\nlogmode=\"1\"\r\n";
    const std::string replaced = "caf\xEF\xBF\xBD";
    struct Case {
        const char* legend;
        std::string query;
        std::string host;  // what the file then holds
    };
    const Case cases[] = {
        {"as the page shows them",
         "procargs=" + query_value("--name " + replaced) + "&path=" + query_value("/opt/" + replaced + "/dump1090") +
             "&logpath=" + query_value(dir_.path() + "/" + replaced) + "&gt=1",
         ""},
        {"as the file holds them",
         "procargs=" + query_value("--name caf\xE9") + "&path=" + query_value("/opt/caf\xE9/dump1090") +
             "&logpath=" + query_value(logs) + "&gt=1",
         ""},
        // The replacement character itself is text like any other.
        {"with a new value holding U+FFFD", "host=" + query_value(replaced), replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir_.write("k.ini", file);
        const Reply shown = call("/config.json");
        EXPECT_NE(shown.body().find("\"procargs\":\"--name caf\\ufffd\""), std::string::npos) << shown.body();
        const Reply r = call("/save.bin", c.query);
        ASSERT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
        std::map<std::string, std::string> after;
        read_config(after, dir_.file("k.ini").c_str());
        EXPECT_EQ(after["procargs"], "--name caf\xE9");
        EXPECT_EQ(after["path"], "/opt/caf\xE9/dump1090");
        EXPECT_EQ(after["logpath"], logs);
        EXPECT_EQ(after["host"], c.host);
    }
}

// Values from the file, the command line and the feed server's answer may
// hold any byte: every JSON reply stays UTF-8 that a strict reader takes,
// and /monitor.txt one line per value, as the status file is.
TEST_F(WebUiTest, RepliesKeepToTheirFormat) {
    // Overlong, surrogate and past U+10FFFF.
    dir_.write("k.ini",
               "receiver=\"beast\"\r\nprocargs=\"caf\xE9\"\r\ngt=\"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80\"\r\n");
    read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
    args({"--host=\xFF\xFE:30005"});
    Monitor* m = Monitor::instance();
    m->set("feed_last_config_info", "first\nshutdown=yes\r\nqorvkey=\"FORGED\"\xE9");
    m->set("zz_web_cut", "\xE2\x82");  // a sequence cut short
    m->set("zz_web_text", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9");
    const Reply config = call("/config.json");
    EXPECT_TRUE(JsonCheck::valid(config.body())) << config.body();
    EXPECT_NE(config.body().find("\"procargs\":\"caf\\ufffd\""), std::string::npos) << config.body();
    EXPECT_NE(config.body().find("\"gt\":\"\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd\\ufffd\""),
              std::string::npos)
        << config.body();
    EXPECT_NE(config.body().find("\"host\":\"\\ufffd\\ufffd:30005\""), std::string::npos) << config.body();

    const Reply json = call("/monitor.json");
    EXPECT_EQ(json.bytes, private_reply("application/json", json.body()));
    EXPECT_TRUE(JsonCheck::valid(json.body())) << json.body();
    EXPECT_NE(
        json.body().find("\"feed_last_config_info\":\"first\\nshutdown=yes\\r\\nqorvkey=\\\"FORGED\\\"\\ufffd\""),
        std::string::npos)
        << json.body();
    EXPECT_NE(json.body().find("\"zz_web_cut\":\"\\ufffd\\ufffd\""), std::string::npos) << json.body();
    EXPECT_NE(json.body().find("\"zz_web_text\":\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9\""), std::string::npos);

    const Reply text = call("/monitor.txt");
    EXPECT_EQ(text.bytes, private_reply("text/plain", text.body()));
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.body().size();) {
        const size_t end = text.body().find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << text.body();
        lines.push_back(text.body().substr(at, end - at));
        at = end + 2;
    }
    m->lock();
    const std::map<std::string, std::string> values = m->values();
    m->unlock();
    ASSERT_EQ(lines.size(), values.size()) << text.body();
    size_t i = 0;
    for (const auto& kv : values) {
        SCOPED_TRACE(kv.first);
        EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(lines[i++].compare(0, kv.first.size() + 2, kv.first + "=\""), 0);
    }
    const auto info = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.compare(0, 22, "feed_last_config_info=") == 0;
    });
    ASSERT_NE(info, lines.end());
    EXPECT_EQ(*info, "feed_last_config_info=\"first shutdown=yes  qorvkey=\"FORGED\"\xE9\"");
    m->set("feed_last_config_info", "");
}
