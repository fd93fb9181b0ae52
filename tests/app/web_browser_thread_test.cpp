// The web UI in a real browser: headless chromium loads the pages, runs
// their scripts and leaves the resulting document and a screenshot of each
// page in the build directory. First from a running kestrad that the traffic
// generator feeds over loopback, then from the web UI's server inside this
// process, where status values can be chosen to hold markup. Skipped without
// chromium and under the armhf emulator. Each test here has a lane in
// tests/test_lanes.cmake.
#include <gtest/gtest.h>
#include <libgen.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/signup_wizard.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/http_server.h"
#include "foundation/monitor.h"
#include "fakes/fake_http_server.h"
#include "support/command_line.h"
#include "support/headless_browser.h"
#include "support/monitor_value.h"
#include "support/http_client.h"
#include "support/loopback_httpd.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using libcommon_impl::ArgsData;
using testing_support::Child;
using testing_support::HeadlessBrowser;
using testing_support::TempDir;

namespace {

const char kChromium[] = "/usr/bin/chromium";
// Generous: on a loaded machine a browser start alone can take many seconds.
const std::chrono::milliseconds kBrowserWait(120000);

std::string build_dir() {
    std::string bin = KESTRAD_BIN;
    std::vector<char> b(bin.begin(), bin.end());
    b.push_back('\0');
    std::string app = ::dirname(b.data());  // <build>/app
    std::vector<char> a(app.begin(), app.end());
    a.push_back('\0');
    return ::dirname(a.data());
}

// The document after the page's scripts ran, and a screenshot named
// web_<shot>.png. The page is loaded again until its document holds every
// text of `filled`, or the deadline passes: the test waits for what the
// page shows, not for a time.
std::string browse(const std::string& base, const std::string& path, const std::string& shot,
                   const std::string& profile, const std::vector<std::string>& filled) {
    std::vector<std::string> common = {kChromium,
                                       "--headless",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--no-first-run",
                                       "--user-data-dir=" + profile,
                                       "--virtual-time-budget=30000",
                                       "--disable-quic",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       // The browser's own services would
                                       // look up their hosts: none but the
                                       // page's loopback address resolves.
                                       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"};
    std::vector<std::string> dump = common;
    dump.push_back("--dump-dom");
    dump.push_back(base + path);
    std::string dom;
    const auto deadline = std::chrono::steady_clock::now() + kBrowserWait;
    testing_support::wait_until(
        [&] {
            Child c(dump, false);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            EXPECT_EQ(c.wait_exit(std::max(left, std::chrono::milliseconds(1))), 0) << path;
            dom = c.output();
            for (const std::string& text : filled)
                if (dom.find(text) == std::string::npos) return false;
            return true;
        },
        kBrowserWait);
    std::vector<std::string> snap = common;
    snap.push_back("--window-size=800,900");
    snap.push_back("--screenshot=" + build_dir() + "/web_" + shot + ".png");
    snap.push_back(base + path);
    Child s(snap, false);
    EXPECT_EQ(s.wait_exit(kBrowserWait), 0) << path;
    return dom;
}

bool browser_missing(std::string* why) {
    if (KESTRAD_CROSS) *why = "no browser for the emulated build";
    else if (::access(kChromium, X_OK) != 0) *why = "chromium is not installed";
    else return false;
    return true;
}

std::string hex6(uint32_t a) {
    char b[8];
    std::snprintf(b, sizeof b, "%06X", a);
    return b;
}

std::string trimmed(const std::string& callsign) {
    size_t e = callsign.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : callsign.substr(0, e + 1);
}

// The fleet the traffic generator plays, with the generator's own
// parameters, so the test knows which aircraft the pages must show.
constexpr size_t kFleet = 6;
constexpr uint32_t kSeed = 11;
const char kCenter[] = "47.45,8.56";
constexpr double kCenterLat = 47.45, kCenterLon = 8.56, kRadiusNm = 60;

class KestradInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (browser_missing(&why)) GTEST_SKIP() << why;
        fleet_ = trafficgen::make_fleet(kFleet, kSeed, kCenterLat, kCenterLon, kRadiusNm);

        gen_.reset(new Child({KESTRAD_TRAFFICGEN_BIN, "--aircraft=" + std::to_string(kFleet),
                              "--seed=" + std::to_string(kSeed), std::string("--center=") + kCenter,
                              "--radius=" + std::to_string(int(kRadiusNm)), "--format=beast", "--listen=0"}));
        ASSERT_TRUE(gen_->wait_output("\n")) << gen_->output();
        unsigned source = 0;
        ASSERT_EQ(std::sscanf(gen_->output().c_str(), "listening on 127.0.0.1:%u", &source), 1) << gen_->output();

        ASSERT_TRUE(ports_.ok());
        web_ = ports_.web.port();
        // Set before kestrad starts; only the child reads it.
        ::setenv("KESTRAD_TEST_PORTS", ports_.value().c_str(), 1);
        dir_.write("kestrad.ini", "receiver=\"beast-tcp\"\r\nhost=\"127.0.0.1:" + std::to_string(source) +
                                      "\"\r\nbs=\"yes\"\r\nhttpd=\"yes\"\r\noffline=\"yes\"\r\n");
        // Offline on the command line too, or the clock's synchronisation
        // would ask NTP servers.
        kestrad_.reset(new Child({KESTRAD_BIN, "--offline=yes", "--config-file=" + dir_.file("kestrad.ini"),
                                  "--monitor-file=" + dir_.file("status.txt"), "--log-base=" + dir_.file("kestrad"),
                                  "--bind-interface=127.0.0.1"}));
        ::unsetenv("KESTRAD_TEST_PORTS");
        base_ = "http://127.0.0.1:" + std::to_string(web_);

        // The pages are loaded once kestrad tracks the whole fleet, with
        // callsigns (identification is sent less often than positions).
        std::string body;
        bool all = kestrad_->wait_until(
            [&] {
                body = testing_support::http_body(testing_support::http_get(web_, "/flights.json"));
                for (const auto& a : fleet_)
                    if (body.find("\"" + hex6(a.icao) + "\"") == std::string::npos ||
                        body.find("\"" + trimmed(a.callsign)) == std::string::npos)
                        return false;
                return true;
            },
            std::chrono::milliseconds(120000));
        ASSERT_TRUE(all) << body << "\n" << kestrad_->output();
    }
    void TearDown() override {
        if (kestrad_) {
            kestrad_->signal(SIGTERM);
            int st = kestrad_->wait_exit(std::chrono::milliseconds(30000));
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kestrad_->output();
        }
        kestrad_.reset();
        gen_.reset();
    }

    std::string load(const std::string& path, const std::string& shot, const std::vector<std::string>& filled) {
        return browse(base_, path, shot, profile_.path(), filled);
    }

    TempDir dir_, profile_;
    std::vector<trafficgen::Aircraft> fleet_;
    testing_support::ProgramPorts ports_;
    std::unique_ptr<Child> gen_, kestrad_;
    uint16_t web_ = 0;
    std::string base_;
};

TEST_F(KestradInBrowser, StatusPage) {
    std::string dom = load("/", "status", {"<p id=\"version\">Linux/", "beast-tcp, Connected"});
    EXPECT_NE(dom.find("Taldoria Feeder/Decoder"), std::string::npos) << dom;
    EXPECT_NE(dom.find("beast-tcp, Connected"), std::string::npos) << dom;
    // The program's own build line, filled in from "/monitor.json".
    EXPECT_NE(dom.find("<p id=\"version\">Linux/"), std::string::npos) << dom;
}

TEST_F(KestradInBrowser, SettingsPage) {
    std::string dom = load("/settings.html", "settings", {"name=\"receiver\"", "value=\"Save\""});
    EXPECT_NE(dom.find("name=\"receiver\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("ModeS Beast (TCP)"), std::string::npos);
    // Keys the page has no row for are listed as they stand in the file.
    EXPECT_NE(dom.find("Extra settings"), std::string::npos);
    EXPECT_NE(dom.find("httpd: yes"), std::string::npos);
    EXPECT_NE(dom.find("value=\"Save\""), std::string::npos);
}

TEST_F(KestradInBrowser, TrackedPageShowsTheGeneratedFleet) {
    std::vector<std::string> shown;
    for (const auto& a : fleet_) shown.push_back("ModeS: " + hex6(a.icao));
    std::string dom = load("/tracked.html", "tracked", shown);
    for (const auto& a : fleet_) {
        EXPECT_NE(dom.find("ModeS: " + hex6(a.icao)), std::string::npos) << hex6(a.icao) << "\n" << dom;
        EXPECT_NE(dom.find(trimmed(a.callsign)), std::string::npos) << a.callsign;
    }
}

class WebBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (browser_missing(&why)) GTEST_SKIP() << why;
        ArgsData::instance()->reset();
        reset_settings();
        dir_.write("k.ini", "receiver=\"beast\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nhttpd=\"yes\"\r\n");
        command_line_.set({"kestrad", "--config-file=" + dir_.file("k.ini")});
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

        start_server();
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

    void start_server() {
        http_server().configure(testing_support::loopback_httpd_config("[httpd]", handler_));
        httpd_timing_t t;
        t.listen_poll_ms = 100;
        t.queue_wait_s = 1;
        http_server().set_timing(t);
        ASSERT_EQ(http_server().start(2), 2);
        ASSERT_TRUE(testing_support::wait_until([] { return http_server().bound_port() != 0; }));
        base_ = "http://127.0.0.1:" + std::to_string(http_server().bound_port());
    }

    // The program as started on `file`: the settings it read are only
    // changed while no server thread runs.
    void restart_on(const std::string& file) {
        http_server().stop();
        dir_.write("k.ini", file);
        ArgsData::instance()->config.clear();
        read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
        start_server();
    }

    std::string load(const std::string& path, const std::string& shot, const std::vector<std::string>& filled) {
        return browse(base_, path, "fixture_" + shot, profile_.path(), filled);
    }

    TempDir dir_, profile_;
    testing_support::CommandLine command_line_;
    std::string base_;
    httpd_handler_t handler_ = httpd_request_handler;
};

// The settings page pressed Save without an edit must leave the meaning of
// the configuration file alone: every editable setting as the program takes
// it (the file's value, else the program's default) and the maintained
// ones as they stood.
std::map<std::string, std::string> meaning(const std::string& path) {
    std::map<std::string, std::string> file;
    read_config(file, path.c_str());
    std::map<std::string, std::string> out;
    for (const char* const* k = config_editable_keys; *k; ++k) {
        auto it = file.find(*k);
        if (it != file.end() && !it->second.empty()) out[*k] = it->second;
    }
    for (const char* const* k = config_maintained_keys; *k; ++k) {
        auto it = file.find(*k);
        if (it != file.end()) out[*k] = it->second;
    }
    const std::pair<const char*, const char*> defaults[] = {{"bs", "yes"},     {"raw", "no"},  {"mpx", "no"},
                                                            {"mlat", "no"},    {"logmode", "0"},
                                                            {"windowmode", "0"}, {"mlat-without-gps", "no"}};
    for (const auto& d : defaults) out.emplace(d.first, d.second);
    return out;
}

std::string describe(const std::map<std::string, std::string>& m) {
    std::string s;
    for (const auto& kv : m) s += kv.first + "=" + kv.second + "\n";
    return s;
}

// Opens the settings page, presses Save without touching anything and
// waits for the settings page the save leads back to. The values the form
// showed, "key=value" per line, go to *shown.
void save_unchanged(HeadlessBrowser& b, const std::string& base, std::string* shown) {
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(b.navigate(base + "/settings.html"));
    ASSERT_TRUE(b.wait_for("location.pathname=='/settings.html'&&document.querySelector('input[type=submit]')"))
        << b.dom();
    *shown = b.eval(
        "Array.prototype.map.call(document.querySelectorAll('#f select,#f input[type=text],#f input[type=hidden]'),"
        "function(e){return e.name+'='+e.value;}).join('\\n')");
    b.eval("document.querySelector('input[type=submit]').click(),1");
    ASSERT_TRUE(b.wait_for("location.search.indexOf('time=')>=0&&document.querySelector('input[type=submit]')"))
        << b.dom();
}

}  // namespace

// Against the running program: a file as the sign-up wizard writes it, with
// a receiver and a speed the lists did not offer, and no `bs`.
TEST(KestradSettingsSave, UnchangedSaveKeepsTheFilesMeaning) {
    std::string why;
    if (browser_missing(&why)) GTEST_SKIP() << why;
    TempDir dir, profile;
    const testing_support::ProgramPorts ports;
    const testing_support::ReservedPort refusing;  // the SBS-1 receiver's address: nobody listens
    ASSERT_TRUE(ports.ok());
    ASSERT_NE(refusing.port(), 0);
    const uint16_t web = ports.web.port();
    const std::string config = dir.file("kestrad.ini");
    dir.write("kestrad.ini", "receiver=\"basestation\"\r\nhost=\"127.0.0.1:" + std::to_string(refusing.port()) +
                                 "\"\r\nbaudrate=\"230400\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nmlat=\"no\"\r\n"
                                 "httpd=\"yes\"\r\nlog-rotate=\"1\"\r\n");
    const auto before = meaning(config);
    ::setenv("KESTRAD_TEST_PORTS", ports.value().c_str(), 1);
    Child kestrad({KESTRAD_BIN, "--offline=yes", "--config-file=" + config, "--monitor-file=" + dir.file("status.txt"),
                   "--log-base=" + dir.file("kestrad"), "--bind-interface=127.0.0.1"});
    ::unsetenv("KESTRAD_TEST_PORTS");
    ASSERT_TRUE(kestrad.wait_until([&] { return !testing_support::http_get(web, "/config.json").empty(); },
                                   std::chrono::milliseconds(60000)))
        << kestrad.output();
    {
        HeadlessBrowser browser(profile.path());
        std::string shown;
        save_unchanged(browser, "http://127.0.0.1:" + std::to_string(web), &shown);
        EXPECT_NE(shown.find("receiver=basestation\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("baudrate=230400\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("bs=yes\n"), std::string::npos) << shown;
    }
    EXPECT_EQ(describe(meaning(config)), describe(before)) << testing_support::read_file(config);
    kestrad.signal(SIGTERM);
    const int st = kestrad.wait_exit(std::chrono::milliseconds(30000));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kestrad.output();
}

// The same against the web UI in this process, for the other settings the
// lists may not hold.
TEST_F(WebBrowserTest, UnchangedSaveKeepsTheFilesMeaning) {
    struct Case {
        const char* legend;
        const char* file;
        const char* shown;  // a line the form must show
    };
    const Case cases[] = {
        {"DVB-T with the alternative decoder", "receiver=\"dvbt-mr\"\r\nprocargs=\"--gain 40\"\r\n",
         "receiver=dvbt-mr\n"},
        {"Radarcape on a serial line", "receiver=\"radarcape\"\r\npath=\"/dev/ttyS1\"\r\nbaudrate=\"3500000\"\r\n",
         "baudrate=3500000\n"},
        {"Radarcape over TCP, BaseStation output off", "receiver=\"radarcape-tcp\"\r\nbs=\"no\"\r\n", "bs=no\n"},
        {"a receiver and speed no list knows", "receiver=\"future-kind\"\r\nbaudrate=\"460800\"\r\n",
         "receiver=future-kind\n"},
        {"no receiver yet", "qorvkey=\"0123456789ABCDEF\"\r\nraw=\"yes\"\r\ngt=\"90\"\r\n", "receiver=\n"},
        {"MLAT on", "receiver=\"beast\"\r\nmlat=\"yes\"\r\nmlat-without-gps=\"yes\"\r\nlogmode=\"2\"\r\n",
         "mlat=yes\n"},
        // Values only the file's quoting holds whole.
        {"arguments with double quotes", "receiver=\"dvbt\"\r\nprocargs='--x \"a b\" --y'\r\n",
         "procargs=--x \"a b\" --y\n"},
        {"a single quote", "receiver=\"beast\"\r\nprocargs=\"it's\"\r\n", "procargs=it's\n"},
        {"both kinds of quote", "receiver=\"beast\"\r\nprocargs=a\"b'c\r\n", "procargs=a\"b'c\n"},
        {"blanks, a semicolon and a hash in a hidden key", "receiver=\"beast\"\r\ngt=\" a;b #c \"\r\n",
         "gt= a;b #c \n"},
        // The page sees U+FFFD in their place and sends that back; the file
        // keeps its bytes, and a decoder and log directory the page cannot
        // name stay the file's. (The browser's answers reach the test with
        // the character escaped, which its reader does not undo.)
        {"bytes that are not UTF-8",
         "receiver=\"dvbt\"\r\nprocargs=\"--name caf\xE9\"\r\npath=\"/opt/caf\xE9/dump1090\"\r\n"
         "logpath=\"/nonexistent/caf\xE9\"\r\nlogmode=\"1\"\r\n",
         "procargs=--name caf"},
    };
    HeadlessBrowser browser(profile_.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        restart_on(c.file);
        const auto before = meaning(dir_.file("k.ini"));
        std::string shown;
        save_unchanged(browser, base_, &shown);
        EXPECT_NE((shown + "\n").find(c.shown), std::string::npos) << shown;
        EXPECT_EQ(describe(meaning(dir_.file("k.ini"))), describe(before)) << dir_.read("k.ini");
    }
}

// A file as the sign-up wizard wrote it for a receiver behind a BaseStation
// listener (type 7): an unchanged Save keeps its meaning as well.
TEST_F(WebBrowserTest, UnchangedSaveKeepsAWizardWrittenFile) {
    const testing_support::ReservedPort refusing;  // the self-service page: nobody listens
    ASSERT_NE(refusing.port(), 0);
    // The wizard runs as on the console, before any server thread.
    http_server().stop();
    command_line_.set({"kestrad", "--config-file=" + dir_.file("k.ini"),
                       "--signup-host=127.0.0.1:" + std::to_string(refusing.port())});
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    // Reconfigure: receiver type 7, the default log mode and path; without
    // an answer from the service the settings are written all the same.
    std::fputs("7\n\n\n", in);
    std::rewind(in);
    signup_set_streams(in, out);
    const int status = signup_wizard("kestrad", 1);
    signup_set_streams(nullptr, nullptr);
    std::fclose(in);
    std::fclose(out);
    command_line_.set({"kestrad", "--config-file=" + dir_.file("k.ini")});
    ASSERT_EQ(status, 0);
    const std::string written = dir_.read("k.ini");
    ASSERT_NE(written.find("receiver=\"basestation\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nhost=\"localhost:30006\"\r\n"),
              std::string::npos)
        << written;

    restart_on(written);
    const auto before = meaning(dir_.file("k.ini"));
    HeadlessBrowser browser(profile_.path());
    std::string shown;
    save_unchanged(browser, base_, &shown);
    EXPECT_NE(shown.find("receiver=basestation\n"), std::string::npos) << shown;
    EXPECT_EQ(describe(meaning(dir_.file("k.ini"))), describe(before)) << dir_.read("k.ini");
}

// A refused Save loses nothing the owner typed: the refusal, naming the
// value and why, is shown on the settings page itself, the form as it was
// left; the file is untouched. Corrected, the same form saves and leads on
// to the settings page.
TEST_F(WebBrowserTest, RefusedSaveKeepsTheOwnersEdits) {
    const std::string file = dir_.read("k.ini");
    HeadlessBrowser browser(profile_.path());
    ASSERT_TRUE(browser.ready());
    ASSERT_TRUE(browser.navigate(base_ + "/settings.html"));
    ASSERT_TRUE(browser.wait_for("document.querySelector('input[type=submit]')")) << browser.dom();
    browser.eval("document.querySelector('input[name=host]').value='10.0.0.2:30005',"
                 "document.querySelector('input[name=logpath]').value='/usr/lib',"
                 "document.querySelector('input[type=submit]').click(),1");
    ASSERT_TRUE(browser.wait_for("document.getElementById('refusal').textContent.indexOf('Not saved')==0"))
        << browser.dom();
    const std::string why = "Not saved: logpath \"/usr/lib\" is refused: a system directory.";
    EXPECT_EQ(browser.eval("document.getElementById('refusal').textContent").compare(0, why.size(), why), 0)
        << browser.dom();
    EXPECT_EQ(browser.eval("location.pathname+location.search"), "/settings.html");
    EXPECT_EQ(browser.eval("document.querySelector('input[name=host]').value"), "10.0.0.2:30005");
    EXPECT_EQ(browser.eval("document.querySelector('input[name=logpath]').value"), "/usr/lib");
    EXPECT_EQ(dir_.read("k.ini"), file);

    browser.eval("document.querySelector('input[name=logpath]').value='',"
                 "document.querySelector('input[type=submit]').click(),1");
    ASSERT_TRUE(browser.wait_for("location.search.indexOf('time=')>=0&&document.querySelector('input[name=host]')"))
        << browser.dom();
    EXPECT_NE(dir_.read("k.ini").find("host=\"10.0.0.2:30005\""), std::string::npos) << dir_.read("k.ini");
    EXPECT_EQ(dir_.read("k.ini").find("logpath="), std::string::npos) << dir_.read("k.ini");
    ASSERT_TRUE(browser.wait_for("document.querySelector('input[name=host]').value=='10.0.0.2:30005'"))
        << browser.dom();
}

TEST_F(WebBrowserTest, StatusPage) {
    std::string dom = load("/", "status", {"Linux/generic/static_arm/1.0.18-9"});
    EXPECT_NE(dom.find("Linux/generic/static_arm/1.0.18-9"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Connected via TCP"), std::string::npos);
    EXPECT_NE(dom.find("beast, Connected"), std::string::npos);
    EXPECT_EQ(dom.find("<b id=\"injected\">"), std::string::npos);  // escaped, not markup
    EXPECT_NE(dom.find("&lt;b id=\"injected\"&gt;T-ABCD1&lt;/b&gt;"), std::string::npos);
}

TEST_F(WebBrowserTest, TrackedPage) {
    std::string dom = load("/tracked.html", "tracked", {"ModeS: 4B1234", "ModeS: 3C6586"});
    EXPECT_NE(dom.find("ModeS: 4B1234"), std::string::npos) << dom;
    EXPECT_NE(dom.find("SWR123"), std::string::npos);
    EXPECT_NE(dom.find("Lat:47.45"), std::string::npos);
    EXPECT_NE(dom.find("SQW: 7700"), std::string::npos);
    EXPECT_NE(dom.find("ModeS: 3C6586"), std::string::npos);
    EXPECT_NE(dom.find("Lat:N/A"), std::string::npos);  // no position
    EXPECT_EQ(dom.find("<a "), std::string::npos) << "callsigns are plain text, linked nowhere";
}

// The settings form, saved unchanged, keeps every line of the file: the
// keys the page has no field for (among them those the web UI never
// writes), their values and the comments. What changes is only what the
// form itself sends: its choice for each list the file left empty, and
// mlat-without-gps following mlat.
TEST_F(WebBrowserTest, UnchangedSaveKeepsEveryKeyAndValue) {
    const std::string file =
        "# installed by hand\r\n"
        "receiver=\"beast\"\r\nqorvkey=\"0123456789ABCDEF\"\r\npath=\"/dev/ttyUSB1\"\r\nbaudrate=\"3000000\"\r\n"
        "procargs=\"--gain 40\"\r\ngt=\"90\"\r\nautostart=\"1\"\r\nmlat=\"yes\"\r\nhttpd=\"yes\"\r\n"
        "dns-mode=\"ping\"\r\nmlat-server=\"mlat.example:31090\"\r\nnet-proto=\"udp\"\r\n"
        "gps-ip=\"10.0.0.9\"\r\nself-kill=\"yes\"\r\nsleep=\"20\"\r\nraw-record=\"yes\"\r\n";
    restart_on(file);
    std::map<std::string, std::string> before;
    read_config(before, dir_.file("k.ini").c_str());
    HeadlessBrowser browser(profile_.path());
    std::string shown;
    save_unchanged(browser, base_, &shown);

    std::map<std::string, std::string> after;
    read_config(after, dir_.file("k.ini").c_str());
    std::map<std::string, std::string> want = before;
    // The form's own choices where the file had none.
    for (const auto& d : std::map<std::string, std::string>{
             {"bs", "yes"}, {"raw", "no"}, {"mpx", "no"}, {"logmode", "0"}, {"windowmode", "0"}})
        want.emplace(d.first, d.second);
    want["mlat-without-gps"] = "yes";
    EXPECT_EQ(describe(after), describe(want)) << dir_.read("k.ini") << "\nthe form showed:\n" << shown;
    EXPECT_NE(dir_.read("k.ini").find("# installed by hand\r\n"), std::string::npos) << dir_.read("k.ini");
}

namespace {

std::atomic<int> g_saves{0}, g_shutdowns{0};

// The web UI's handler, counting the requests that would change the station.
int counting_handler(int sock, const char* path, char** params, int count, const char* headers, const char* host) {
    if (std::strcmp(path, "/save.bin") == 0) ++g_saves;
    if (std::strcmp(path, "/shutdown.bin") == 0) ++g_shutdowns;
    return httpd_request_handler(sock, path, params, count, headers, host);
}

}  // namespace

// A page of another origin (another port of the same address) that the
// station's owner opens sends requests to the web UI with an <img> and with
// forms: they arrive, and change nothing.
TEST_F(WebBrowserTest, CrossOriginPageChangesNothing) {
    http_server().stop();
    handler_ = counting_handler;
    g_saves = 0;
    g_shutdowns = 0;
    Monitor::instance()->set("shutdown", "no");
    start_server();
    const std::string file = "receiver=\"beast\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nhttpd=\"yes\"\r\n";
    dir_.write("k.ini", file);
    const std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
        "<img src=\"" + base_ + "/save.bin?receiver=dvbt&path=/bin/sh&procargs=-c+id\">"
        "<img src=\"" + base_ + "/shutdown.bin?time=1\">"
        "<iframe name=\"a\"></iframe><iframe name=\"b\"></iframe>"
        "<form id=\"save\" target=\"a\" method=\"GET\" action=\"" + base_ + "/save.bin\">"
        "<input name=\"receiver\" value=\"dvbt\"><input name=\"path\" value=\"/bin/sh\"></form>"
        "<form id=\"stop\" target=\"b\" method=\"GET\" action=\"" + base_ + "/shutdown.bin\"></form>"
        "<script>document.getElementById('save').submit();document.getElementById('stop').submit();</script>"
        "</body></html>";
    FakeHttpServer other([&](const std::string&) {
        return FakeHttpServer::reply_t{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page,
                                       true};
    });
    HeadlessBrowser browser(profile_.path());
    ASSERT_TRUE(browser.ready());
    ASSERT_TRUE(browser.navigate("http://127.0.0.1:" + std::to_string(other.port()) + "/"));
    ASSERT_TRUE(testing_support::wait_until([] { return g_saves >= 2 && g_shutdowns >= 2; },
                                            std::chrono::milliseconds(60000)))
        << "save.bin " << g_saves << ", shutdown.bin " << g_shutdowns;
    EXPECT_EQ(dir_.read("k.ini"), file);
    EXPECT_EQ(g_settings.running.load(), 1);
    EXPECT_EQ(testing_support::monitor_value("shutdown"), "no");
}

namespace {

std::mutex g_seen_lock;
std::map<std::string, int> g_seen;  // requests by path
std::atomic<int> g_bare_saves{0};   // saves with neither Sec-Fetch-Site nor Origin

int recording_handler(int sock, const char* path, char** params, int count, const char* headers, const char* host) {
    {
        std::lock_guard<std::mutex> g(g_seen_lock);
        ++g_seen[path];
    }
    const std::string h = headers ? headers : "";
    if (std::strcmp(path, "/save.bin") == 0 && h.find("Sec-Fetch-Site:") == std::string::npos &&
        h.find("Origin:") == std::string::npos)
        ++g_bare_saves;
    return httpd_request_handler(sock, path, params, count, headers, host);
}

int seen(const char* path) {
    std::lock_guard<std::mutex> g(g_seen_lock);
    auto it = g_seen.find(path);
    return it == g_seen.end() ? 0 : it->second;
}

}  // namespace

// The station as its owner's browser reaches it on the local network, by a
// name: there the browser marks a cross-site request with neither
// Sec-Fetch-Site nor Origin, as it does to a 192.168.x.y address. Another
// site's page tries every way a page has to send a GET, and the ways to
// make the station's own pages act for it: nothing changes. The station's
// own pages still save and restart, and a script still may.
TEST_F(WebBrowserTest, AnotherSitesPageOnTheLanChangesNothing) {
    http_server().stop();
    handler_ = recording_handler;
    {
        std::lock_guard<std::mutex> g(g_seen_lock);
        g_seen.clear();
    }
    g_bare_saves = 0;
    Monitor::instance()->set("shutdown", "no");
    const std::string file =
        "receiver=\"beast\"\r\nqorvkey=\"0123456789ABCDEF\"\r\nhost=\"10.0.0.1:30005\"\r\nhttpd=\"yes\"\r\n";
    restart_on(file);
    const std::string station = "http://station:" + std::to_string(http_server().bound_port());
    const std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
        "<img src=\"" + station + "/save.bin?gt=img\">"
        "<img referrerpolicy=\"no-referrer\" src=\"" + station + "/save.bin?gt=noreferrer\">"
        "<img src=\"" + station + "/shutdown.bin?time=1\">"
        "<img src=\"" + station + "/restart.bin?time=1\">"
        "<iframe name=\"a\"></iframe>"
        "<iframe src=\"" + station + "/shutdown.html\"></iframe>"
        "<form id=\"save\" target=\"a\" method=\"GET\" action=\"" + station + "/save.bin\">"
        "<input name=\"gt\" value=\"form\"><input name=\"receiver\" value=\"avr\"></form>"
        "<a id=\"link\" rel=\"noreferrer\" href=\"" + station + "/restart.html\">x</a>"
        "<script>document.getElementById('save').submit();"
        "fetch('" + station + "/save.bin?gt=fetch',{mode:'no-cors'}).catch(function(){});</script>"
        "</body></html>";
    FakeHttpServer other([&](const std::string&) {
        return FakeHttpServer::reply_t{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page,
                                       true};
    });
    HeadlessBrowser browser(profile_.path(), "MAP station 127.0.0.1, MAP othersite 127.0.0.1");
    ASSERT_TRUE(browser.ready());
    ASSERT_TRUE(browser.navigate("http://othersite:" + std::to_string(other.port()) + "/"));
    ASSERT_TRUE(testing_support::wait_until(
        [] {
            return seen("/save.bin") >= 4 && seen("/shutdown.bin") >= 1 && seen("/restart.bin") >= 1 &&
                   seen("/shutdown.html") >= 1;
        },
        kBrowserWait))
        << "save.bin " << seen("/save.bin") << ", shutdown.bin " << seen("/shutdown.bin") << ", restart.bin "
        << seen("/restart.bin") << ", shutdown.html " << seen("/shutdown.html");
    // Last, once the rest has arrived, the link leads the browser away.
    browser.eval("document.getElementById('link').click(),1");
    ASSERT_TRUE(testing_support::wait_until([] { return seen("/restart.html") >= 1; }, kBrowserWait))
        << "save.bin " << seen("/save.bin") << ", shutdown.bin " << seen("/shutdown.bin") << ", restart.bin "
        << seen("/restart.bin") << ", shutdown.html " << seen("/shutdown.html") << ", restart.html "
        << seen("/restart.html");
    // What the header rule alone let through before.
    EXPECT_GT(g_bare_saves.load(), 0) << "the browser marked every cross-site save: the test proves less than it says";
    EXPECT_EQ(dir_.read("k.ini"), file);
    EXPECT_EQ(g_settings.running.load(), 1);
    EXPECT_EQ(g_restart.load(), 0);
    EXPECT_EQ(testing_support::monitor_value("shutdown"), "no");

    // The station's own settings page saves a changed value.
    ASSERT_TRUE(browser.navigate(station + "/settings.html"));
    ASSERT_TRUE(browser.wait_for("location.pathname=='/settings.html'&&document.querySelector('input[type=submit]')"))
        << browser.dom();
    browser.eval("document.querySelector('input[name=host]').value='10.0.0.2:30005',"
                 "document.querySelector('input[type=submit]').click(),1");
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return dir_.read("k.ini").find("host=\"10.0.0.2:30005\"") != std::string::npos; }, kBrowserWait))
        << dir_.read("k.ini");
    EXPECT_NE(dir_.read("k.ini").find("qorvkey=\"0123456789ABCDEF\""), std::string::npos) << dir_.read("k.ini");

    // Its status page's link restarts it.
    ASSERT_TRUE(browser.wait_for("location.pathname=='/settings.html'&&location.search.indexOf('time=')>=0"))
        << browser.dom();
    ASSERT_TRUE(browser.navigate(station + "/"));
    ASSERT_TRUE(browser.wait_for("document.querySelector('a[href^=\"/restart.html\"]')")) << browser.dom();
    browser.eval("document.querySelector('a[href^=\"/restart.html\"]').click(),1");
    EXPECT_TRUE(testing_support::wait_until([] { return g_restart.load() == 1 && g_settings.running.load() == 0; },
                                            kBrowserWait))
        << "restart " << int(g_restart.load()) << ", running " << int(g_settings.running.load());

    // A script sends no browser's User-Agent and needs no token.
    g_restart = 0;
    g_settings.running = 1;
    const uint16_t web = http_server().bound_port();
    EXPECT_EQ(testing_support::http_get(web, "/save.bin?gt=script").compare(0, 18, "HTTP/1.1 302 Found"), 0);
    EXPECT_NE(dir_.read("k.ini").find("gt=\"script\""), std::string::npos) << dir_.read("k.ini");
    EXPECT_EQ(testing_support::http_body(testing_support::http_get(web, "/restart.bin")), "OK");
    EXPECT_EQ(g_restart.load(), 1);
}

// Our own restart and shutdown pages, opened from the status page's links
// as a browser runs them, still reach the station.
TEST_F(WebBrowserTest, OwnPagesRestartAndStop) {
    HeadlessBrowser browser(profile_.path());
    ASSERT_TRUE(browser.ready());
    const std::string restart = "document.querySelector('a[href^=\"/restart.html\"]')";
    const std::string shutdown = "document.querySelector('a[href^=\"/shutdown.html\"]')";
    ASSERT_TRUE(browser.navigate(base_ + "/"));
    ASSERT_TRUE(browser.wait_for(restart)) << browser.dom();
    browser.eval(restart + ".click(),1");
    // The handler marks the restart, then asks for the stop: wait for both.
    EXPECT_TRUE(testing_support::wait_until([] { return g_restart.load() == 1 && g_settings.running.load() == 0; },
                                            std::chrono::milliseconds(60000)))
        << "restart " << int(g_restart.load()) << ", running " << int(g_settings.running.load());
    g_restart = 0;
    g_settings.running = 1;
    ASSERT_TRUE(browser.navigate(base_ + "/"));
    ASSERT_TRUE(browser.wait_for(shutdown)) << browser.dom();
    browser.eval(shutdown + ".click(),1");
    EXPECT_TRUE(testing_support::wait_until([] { return g_settings.running.load() == 0; },
                                            std::chrono::milliseconds(60000)));
    EXPECT_EQ(g_restart.load(), 0);
    // Opened without the status page's token, the pages act on nothing.
    g_settings.running = 1;
    Monitor::instance()->set("shutdown", "no");
    ASSERT_TRUE(browser.navigate(base_ + "/shutdown.html"));
    ASSERT_TRUE(browser.wait_for("document.body&&document.body.innerText.indexOf('FORBIDDEN')>=0")) << browser.dom();
    EXPECT_EQ(g_settings.running.load(), 1);
    EXPECT_EQ(testing_support::monitor_value("shutdown"), "no");
}
