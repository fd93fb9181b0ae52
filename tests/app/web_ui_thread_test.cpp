// The web UI's request handler, called as the server calls it, answering on
// one end of a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/web_pages.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/http_server.h"
#include "foundation/monitor.h"
#include "support/command_line.h"
#include "support/test_support.h"
#include "web_ui_fixture.h"

using libcommon_impl::ArgsData;
using testing_support::TempDir;

namespace {

using Reply = WebUiReply;

class WebUiTest : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
        args({});
    }

    void args(const std::vector<std::string>& extra) {
        std::vector<std::string> all = {"kestrad", "--config-file=" + dir_.file("k.ini")};
        all.insert(all.end(), extra.begin(), extra.end());
        command_line_.set(std::move(all));
    }
};

std::string text_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST_F(WebUiTest, SaveWritesEditableAndMaintainedKeys) {
    dir_.write("k.ini", "receiver=\"beast\"\r\nhttpd=\"no\"\r\ndns-mode=\"ping\"\r\nbind-interface=\"\"\r\n");
    read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
    Reply r = call("/save.bin", "qorvkey=0123456789ABCDEF&mlat=yes&receiver=avr-tcp&host=10.0.0.2%3A30002&unknown=x");
    EXPECT_EQ(r.handled, 1);
    EXPECT_EQ(r.bytes,
              "HTTP/1.1 302 Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nLocation: "
              "/settings.html?time=\r\nConnection: close\r\n\r\n");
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
    };
    const Case cases[] = {
        {"read-only file", false, "receiver=dvbt", text_reply("Config file is not writable!")},
        {"line break in a value", true, "receiver=dvbt&procargs=x%0d%0awrite-pid%3d/etc/passwd",
         "HTTP/1.1 200 OK\r\n"},
        {"lower-case line feed alone", true, "host=a%0ab", "HTTP/1.1 200 OK\r\n"},
        {"double quote", true, "path=a%22b", "HTTP/1.1 200 OK\r\n"},
        {"tab", true, "path=a%09b", "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir_.write("k.ini", before);
        config_writable = c.writable;
        Reply r = call("/save.bin", c.query);
        EXPECT_EQ(r.handled, 1);
        EXPECT_EQ(r.bytes.compare(0, c.reply_start.size(), c.reply_start), 0) << r.bytes;
        if (c.writable) {
            EXPECT_NE(r.body().find("Not saved"), std::string::npos) << r.bytes;
        }
        EXPECT_EQ(dir_.read("k.ini"), before);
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
    EXPECT_EQ(r.head(), text_reply(r.body()).substr(0, r.head().size()));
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
        std::string body(c.page.text, c.page.length);
        EXPECT_EQ(r.head(), std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type + "\r\nContent-Length: " +
                                std::to_string(c.page.length) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.body(), body);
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
    EXPECT_EQ(r.bytes, "HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\nConnection: close\r\n\r\nFORBIDDEN :>");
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
}
