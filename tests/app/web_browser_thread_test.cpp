// The web UI in a real browser: headless chromium loads the pages from the
// web UI's own server on loopback, runs their scripts and leaves the
// resulting document and a screenshot of each page. Skipped without
// chromium and under the armhf emulator.
#include <gtest/gtest.h>
#include <libgen.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/http_server.h"
#include "foundation/monitor.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;
using testing_support::Child;
using testing_support::TempDir;

namespace {

const char kChromium[] = "/usr/bin/chromium";

std::string build_dir() {
    std::string bin = KESTRAD_BIN;
    std::vector<char> b(bin.begin(), bin.end());
    b.push_back('\0');
    std::string app = ::dirname(b.data());  // <build>/app
    std::vector<char> a(app.begin(), app.end());
    a.push_back('\0');
    return ::dirname(a.data());
}

class WebBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (KESTRAD_CROSS) GTEST_SKIP() << "no browser for the emulated build";
        if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        ArgsData::instance()->reset();
        reset_settings();
        dir_.write("k.ini", "receiver=\"beast\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nhttpd=\"yes\"\r\n");
        storage_ = {"kestrad", "--config-file=" + dir_.file("k.ini")};
        for (auto& s : storage_) ptrs_.push_back(const_cast<char*>(s.c_str()));
        ptrs_.push_back(nullptr);
        ArgsData::instance()->argv = ptrs_.data();
        ArgsData::instance()->argc = static_cast<int>(storage_.size());
        read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
        config_writable = true;

        Monitor* m = Monitor::instance();
        m->set("build_os", "Linux");
        m->set("build_flavour", "generic");
        m->set("build_arch", "static_arm");
        m->set("build_version", "1.0.18-9");
        m->set("qorvkey", "0123456789ABCDEF");
        m->set("feed_status", "connected");
        m->set("feed_current_mode", "TCP");
        m->set("cfg_receiver", "beast");
        m->set("rx_connected", 1);
        m->set("d11_map_size", 2);
        // Markup in a status value must show as text.
        m->set("feed_alias", "<b id=\"injected\">T-ABCD1</b>");

        httpd_config_t c{};
        std::strcpy(c.bind_address, "127.0.0.1");
        c.log_prefix = "[httpd]";
        c.quiet = 1;
        c.use_store = 1;
        c.handler = httpd_request_handler;
        http_server().configure(c);
        httpd_timing_t t;
        t.listen_poll_ms = 100;
        t.queue_wait_s = 1;
        http_server().set_timing(t);
        ASSERT_EQ(http_server().start(2), 2);
        ASSERT_TRUE(testing_support::wait_until([] { return http_server().bound_port() != 0; }));
        base_ = "http://127.0.0.1:" + std::to_string(http_server().bound_port());
        publish_flights_json(
            "qorv_callback({\"x4b1234\":[\"4B1234\", 47.4500,8.5600,270,37000,450,\"7700\",0,\"\",\"\",1700000000,"
            "\"\",\"\",\"\",0,-64,\"SWR123\"],\"x3c6586\":[\"3C6586\", 0.0000,0.0000,0,2000,120,\"1000\",0,\"\",\"\","
            "1700000001,\"\",\"\",\"\",0,0,\"\"]});");
    }
    void TearDown() override {
        http_server().stop();
        reset_settings();
        ArgsData::instance()->reset();
    }

    // The document after the page's scripts ran, and a screenshot. The
    // browser opens several connections at once and the server queues one
    // (a refused one fails a fetch, which the page retries on its timer):
    // the virtual time budget lets those retries happen.
    std::string load(const std::string& path, const std::string& shot) {
        std::vector<std::string> common = {kChromium,       "--headless",          "--no-sandbox",
                                           "--disable-gpu", "--no-first-run",      "--user-data-dir=" + profile_.path(),
                                           "--virtual-time-budget=30000", "--disable-quic",
                                           "--disable-background-networking", "--disable-component-update",
                                           "--disable-sync"};
        std::vector<std::string> dump = common;
        dump.push_back("--dump-dom");
        dump.push_back(base_ + path);
        Child c(dump, false);
        EXPECT_EQ(c.wait_exit(std::chrono::milliseconds(60000)), 0);
        std::string dom = c.output();
        std::vector<std::string> snap = common;
        snap.push_back("--window-size=800,900");
        snap.push_back("--screenshot=" + build_dir() + "/web_" + shot + ".png");
        snap.push_back(base_ + path);
        Child s(snap, false);
        EXPECT_EQ(s.wait_exit(std::chrono::milliseconds(60000)), 0);
        return dom;
    }

    TempDir dir_, profile_;
    std::vector<std::string> storage_;
    std::vector<char*> ptrs_;
    std::string base_;
};

}  // namespace

TEST_F(WebBrowserTest, StatusPage) {
    std::string dom = load("/", "status");
    EXPECT_NE(dom.find("Linux/generic/static_arm/1.0.18-9"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Connected via TCP"), std::string::npos);
    EXPECT_NE(dom.find("beast, Connected"), std::string::npos);
    EXPECT_EQ(dom.find("<b id=\"injected\">"), std::string::npos);  // escaped, not markup
    EXPECT_NE(dom.find("&lt;b id=\"injected\"&gt;T-ABCD1&lt;/b&gt;"), std::string::npos);
}

TEST_F(WebBrowserTest, SettingsPage) {
    std::string dom = load("/settings.html", "settings");
    EXPECT_NE(dom.find("Extra settings"), std::string::npos) << dom;
    EXPECT_NE(dom.find("httpd: yes"), std::string::npos);
    EXPECT_NE(dom.find("name=\"receiver\""), std::string::npos);
    EXPECT_NE(dom.find("ModeS Beast (USB/SERIAL)"), std::string::npos);
    EXPECT_NE(dom.find("value=\"Save\""), std::string::npos);
}

TEST_F(WebBrowserTest, TrackedPage) {
    std::string dom = load("/tracked.html", "tracked");
    EXPECT_NE(dom.find("ModeS: 4B1234"), std::string::npos) << dom;
    EXPECT_NE(dom.find("SWR123"), std::string::npos);
    EXPECT_NE(dom.find("Lat:47.45"), std::string::npos);
    EXPECT_NE(dom.find("SQW: 7700"), std::string::npos);
    EXPECT_NE(dom.find("ModeS: 3C6586"), std::string::npos);
    EXPECT_NE(dom.find("Lat:N/A"), std::string::npos);  // no position
}
