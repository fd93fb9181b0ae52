// What the web UI lets a browser, another site's page or a script change,
// and under which names it hands out the sharing key, the token and the
// log: the request handler called as the server calls it, answering on one
// end of a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/web_guard.h"
#include "app/web_pages.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "support/loopback_httpd.h"
#include "support/root_place.h"
#include "support/test_support.h"
#include "web_ui_fixture.h"

namespace {

class WebGuardTest : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
        args({});
    }
    void TearDown() override {
        reset_web_guard_hooks();
        WebUiFixture::TearDown();
    }

    // The kernel's tty class as the check sees it, under the test's
    // directory: each of `lines` a tty with a device behind it (the stand-in
    // serial lines, /dev/NAME of which exist as root's character devices),
    // `others` ttys without one, and `console` the console's list.
    void fake_sysfs(std::initializer_list<const char*> lines, std::initializer_list<const char*> others,
                    const std::string& console) {
        sysfs_ = dir_.file("sys");
        for (const char* entry : {"", "/class", "/class/tty", "/class/tty/console"})
            ASSERT_EQ(::mkdir((sysfs_ + entry).c_str(), 0755), 0) << entry;
        for (const char* name : lines) {
            ASSERT_EQ(::mkdir((sysfs_ + "/class/tty/" + name).c_str(), 0755), 0) << name;
            ASSERT_EQ(::mkdir((sysfs_ + "/class/tty/" + name + "/device").c_str(), 0755), 0) << name;
        }
        for (const char* name : others) ASSERT_EQ(::mkdir((sysfs_ + "/class/tty/" + name).c_str(), 0755), 0) << name;
        dir_.write("sys/class/tty/console/active", console);
        web_guard_hooks().sysfs_root = sysfs_.c_str();
    }

    std::string sysfs_;
};

}  // namespace

// Saving, restarting and stopping are GET requests that any page could
// send: only a request from the station's own pages, or from no page at
// all, changes anything. A refusal names the header it went by.
TEST_F(WebGuardTest, OnlyOwnPagesChangeTheStation) {
    web_guard_hooks().host_name = [] { return std::string("roofbox"); };
    const std::string before = "receiver=\"beast\"\r\n";
    struct Case {
        const char* legend;
        std::string headers;
        const char* refused_by;  // null: taken
    };
    const Case cases[] = {
        {"a script: no browser headers", "Accept: */*", nullptr},
        {"our settings form", "Host: 192.168.1.5:8754\r\nSec-Fetch-Site: same-origin\r\nReferer: x", nullptr},
        {"typed into the address bar", "Host: 127.0.0.1:8754\r\nSec-Fetch-Site: none", nullptr},
        {"our own origin", "Host: 192.168.1.5:8754\r\nOrigin: http://192.168.1.5:8754", nullptr},
        {"origin in other letter case", "host: RoofBox:8754\r\norigin: http://roofbox:8754", nullptr},
        {"localhost", "Host: localhost:8754", nullptr},
        {"a name without a dot", "Host: feeder:8754", nullptr},
        {"this machine's name", "Host: ROOFBOX", nullptr},
        {"this machine's name on the local network", "Host: roofbox.local:8754", nullptr},
        {"IPv6 literal", "Host: [fe80::1]:8754", nullptr},
        {"another site's page", "Host: 192.168.1.5:8754\r\nSec-Fetch-Site: cross-site", "Sec-Fetch-Site"},
        {"a page of the same site", "Host: 127.0.0.1:8754\r\nSec-Fetch-Site: same-site", "Sec-Fetch-Site"},
        {"a header name in lower case", "sec-fetch-site: cross-site", "Sec-Fetch-Site"},
        {"another origin", "Host: 192.168.1.5:8754\r\nOrigin: http://attacker.example", "Origin"},
        {"another port", "Host: 192.168.1.5:8754\r\nOrigin: http://192.168.1.5:8080", "Origin"},
        {"an opaque origin", "Host: 192.168.1.5:8754\r\nOrigin: null", "Origin"},
        {"an origin and no host", "Origin: http://192.168.1.5:8754", "Origin"},
        {"a rebound name", "Host: attacker.example:8754", "Host"},
        {"a rebound name with its own origin", "Host: attacker.example:8754\r\nOrigin: http://attacker.example:8754",
         "Host"},
        {"this machine's name under another domain", "Host: roofbox.example", "Host"},
        {"a second host header", "Host: 127.0.0.1\r\nHost: attacker.example", "Host"},
        {"an empty host", "Host: ", "Host"},
        {"not a port", "Host: 127.0.0.1:x", "Host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        for (const char* path : {"/save.bin", "/restart.bin", "/shutdown.bin"}) {
            SCOPED_TRACE(path);
            reset_settings();
            Monitor::instance()->set("shutdown", "no");
            dir_.write("k.ini", before);
            WebUiReply r = call(path, "receiver=avr", c.headers);
            EXPECT_EQ(r.handled, 1);
            if (c.refused_by == nullptr) {
                EXPECT_NE(r.bytes.compare(0, 12, "HTTP/1.1 403"), 0) << r.bytes;
                continue;
            }
            EXPECT_EQ(r.bytes, testing_support::fixed_reply("HTTP/1.1 403 Forbidden", r.body()));
            EXPECT_EQ(r.body().compare(0, 13, "FORBIDDEN :> "), 0) << r.body();
            EXPECT_NE(r.body().find(std::string("by its ") + c.refused_by + " header"), std::string::npos) << r.body();
            EXPECT_EQ(dir_.read("k.ini"), before);
            EXPECT_EQ(g_settings.running.load(), 1);
            EXPECT_EQ(g_restart.load(), 0);
            EXPECT_EQ(Monitor::instance()->values().at("shutdown"), "no");
        }
    }
    // Reading is not changing: another site's page may load the settings
    // (its browser keeps the reply from it), a rebound name may not.
    EXPECT_EQ(call("/config.json", "", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site").bytes.compare(0, 15,
                                                                                                   "HTTP/1.1 200 OK"),
              0);
    reset_web_guard_hooks();
}

// The decoder child of a DVB-T receiver is started as root: a save from
// the browser may keep its program or name an installed decoder, nothing
// else.
TEST_F(WebGuardTest, BrowserCannotChooseAProgram) {
    const std::string not_here = testing_support::not_a_root_place(dir_.path());
    if (!not_here.empty()) GTEST_SKIP() << not_here;
    dir_.write("dump1090-fa", "#!/bin/sh\n");
    ::chmod(dir_.file("dump1090-fa").c_str(), 0755);
    dir_.write("mr-dump1090", "#!/bin/sh\n");
    ::chmod(dir_.file("mr-dump1090").c_str(), 0755);
    dir_.write("dump1090-plain", "not a program\n");
    dir_.write("mydecoder", "#!/bin/sh\n");
    ::chmod(dir_.file("mydecoder").c_str(), 0755);
    ::mkdir(dir_.file("dump1090-dir").c_str(), 0755);
    ASSERT_EQ(::symlink("/bin/sh", dir_.file("dump1090").c_str()), 0);
    ::mkdir(dir_.file("logs").c_str(), 0755);
    const std::string d = dir_.path();
    const std::string beast = "receiver=\"beast\"\r\npath=\"/dev/ttyUSB0\"\r\n";
    const std::string custom = "receiver=\"dvbt\"\r\npath=\"/opt/own/decoder\"\r\nlogpath=\"/nonexistent/logs\"\r\n";
    struct Case {
        const char* legend;
        std::string file;
        std::string query;
        bool saved;
        std::vector<std::string> cmdline;
    };
    const Case cases[] = {
        {"a shell", beast, "receiver=dvbt&path=/bin/sh&procargs=-c+id", false, {}},
        {"an installed decoder", beast, "receiver=dvbt&path=" + d + "/dump1090-fa", true, {}},
        {"the alternative decoder", beast, "receiver=dvbt-mr&path=" + d + "/mr-dump1090", true, {}},
        {"the kind's own decoder by default", beast, "receiver=dvbt&path=", true, {}},
        {"not executable", beast, "receiver=dvbt&path=" + d + "/dump1090-plain", false, {}},
        {"a directory", beast, "receiver=dvbt&path=" + d + "/dump1090-dir", false, {}},
        {"missing", beast, "receiver=dvbt&path=" + d + "/dump1090-none", false, {}},
        {"a link by the decoder's name to a shell", beast, "receiver=dvbt&path=" + d + "/dump1090", false, {}},
        {"another program", beast, "receiver=dvbt&path=" + d + "/mydecoder", false, {}},
        {"a decoder and a second word", beast, "receiver=dvbt&path=" + d + "/dump1090-fa+/bin/sh", false, {}},
        {"a program as a serial receiver's device", beast, "path=/bin/sh", false, {}},
        {"the receiver changed to run a path saved before", "receiver=\"beast\"\r\npath=\"/bin/sh\"\r\n",
         "receiver=dvbt", false, {}},
        {"the receiver chosen on the command line", beast, "path=/bin/sh", false, {"--receiver=dvbt"}},
        {"the file's own program kept", custom, "receiver=dvbt&path=/opt/own/decoder&procargs=--gain+40", true, {}},
        {"the file's own program, other decoder kind", custom, "receiver=dvbt-mr", true, {}},
        {"the file's own log directory kept", custom, "logpath=/nonexistent/logs&logmode=1", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<std::string> extra = c.cmdline;
        args(extra);
        dir_.write("k.ini", c.file);
        WebUiReply r = call("/save.bin", c.query);
        if (c.saved) {
            EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
            EXPECT_NE(dir_.read("k.ini"), c.file);
        } else {
            EXPECT_EQ(r.bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.bytes;
            EXPECT_EQ(r.body().compare(0, 10, "Not saved:"), 0) << r.body();
            EXPECT_EQ(dir_.read("k.ini"), c.file);
        }
    }
}

// A browser sends a request wherever any page tells it to, often without
// saying which page that was. A browser's request changes the station only
// with the token of the station's own pages; a script's needs none.
TEST_F(WebGuardTest, BrowserRequestsNeedTheStationsToken) {
    const std::string token = station_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string browser = "Host: 192.168.1.5:8754\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)";
    const std::string before = "receiver=\"beast\"\r\n";
    struct Case {
        const char* legend;
        std::string headers;
        std::string token;  // the "token" parameter, none when empty
        bool taken;
    };
    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    const Case cases[] = {
        {"a browser with the token", browser, token, true},
        {"a browser without it", browser, "", false},
        {"a browser with another", browser, wrong, false},
        {"a browser with a longer one", browser, token + "0", false},
        {"a browser with the empty one", browser, "%20", false},
        {"user agent in lower case", "user-agent: Mozilla/5.0", "", false},
        {"curl", "Host: 192.168.1.5:8754\r\nUser-Agent: curl/7.88.1", "", true},
        {"no user agent", "Host: 192.168.1.5:8754", "", true},
        {"a browser's token does not pass another site's page",
         browser + "\r\nSec-Fetch-Site: cross-site", token, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        for (const char* path :
             {"/save.bin", "/restart.bin", "/shutdown.bin", "/timesync.bin", "/restart.html", "/shutdown.html"}) {
            SCOPED_TRACE(path);
            reset_settings();
            g_sel.builtin_system = 1;
            Monitor::instance()->set("shutdown", "no");
            dir_.write("k.ini", before);
            std::string query = "receiver=avr";
            if (!c.token.empty()) query += "&token=" + c.token;
            WebUiReply r = call(path, query, c.headers);
            EXPECT_EQ(r.handled, 1);
            if (c.taken) {
                EXPECT_NE(r.bytes.compare(0, 12, "HTTP/1.1 403"), 0) << r.bytes;
                continue;
            }
            EXPECT_EQ(r.bytes.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << r.bytes;
            EXPECT_EQ(r.body().compare(0, 13, "FORBIDDEN :> "), 0) << r.body();
            EXPECT_EQ(dir_.read("k.ini"), before);
            EXPECT_EQ(g_settings.running.load(), 1);
            EXPECT_EQ(g_restart.load(), 0);
            EXPECT_EQ(Monitor::instance()->values().at("shutdown"), "no");
        }
    }
    g_sel.builtin_system = 0;
    const std::string refused = call("/restart.bin", "", browser).body();
    EXPECT_NE(refused.find("own pages"), std::string::npos) << refused;
}

// The pages hold the token and the settings hold the sharing key: a page
// whose name was rebound to the station's address reads neither.
TEST_F(WebGuardTest, ReadsUnderAnotherNameGetNeitherTokenNorKey) {
    web_guard_hooks().host_name = [] { return std::string("roofbox"); };
    dir_.write("k.ini", "qorvkey=\"0123456789ABCDEF\"\r\n");
    Monitor::instance()->set("qorvkey", "0123456789ABCDEF");
    const std::string token = station_token();
    for (const char* host : {"Host: 192.168.1.5:8754", "Host: roofbox.local", "", "Host: attacker.example:8754"}) {
        SCOPED_TRACE(host);
        const bool own = std::string(host).find("attacker") == std::string::npos;
        for (const char* path : {"/config.json", "/monitor.txt", "/monitor.json"}) {
            SCOPED_TRACE(path);
            WebUiReply r = call(path, "", host);
            EXPECT_EQ(r.bytes.find("0123456789ABCDEF") != std::string::npos, own) << r.bytes;
            if (!own) {
                EXPECT_EQ(r.bytes.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << r.bytes;
            }
        }
        for (const char* path : {"/", "/index.html", "/settings.html"}) {
            SCOPED_TRACE(path);
            WebUiReply r = call(path, "", host);
            EXPECT_EQ(r.bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.bytes;
            EXPECT_EQ(r.body().find(token) != std::string::npos, own);
            EXPECT_EQ(r.body().find(kWebTokenMark), std::string::npos);
        }
    }
    reset_web_guard_hooks();
}

// Root opens the receiver's device, sets it raw and writes to it, and
// writes its log where `logpath` says. From the browser a device must be
// a serial line that hardware backs (not a session's terminal, a console
// or any other device), the log directory the owner's own, and the log
// mode one the page offers. The file's own values stay as they are.
TEST_F(WebGuardTest, BrowserSavesOnlySerialLinesAndTheOwnersLogDirectory) {
    const std::string not_here = testing_support::not_a_root_place(dir_.path());
    if (!not_here.empty()) GTEST_SKIP() << not_here;
    // The kernel's tty class as the check sees it: /dev/null plays a serial
    // line with hardware behind it, "tty" and "console" are listed without,
    // and the kernel's console is a virtual one.
    fake_sysfs({"null"}, {"tty"}, "tty1\n");
    // A session's terminal, and a descriptor of this process that resolves
    // to the "serial line".
    const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(::grantpt(pty), 0);
    ASSERT_EQ(::unlockpt(pty), 0);
    const std::string session = ::ptsname(pty);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    ::mkdir(dir_.file("logs").c_str(), 0755);
    ASSERT_EQ(::symlink(dir_.file("logs").c_str(), dir_.file("to-logs").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", dir_.file("to-etc").c_str()), 0);
    dir_.write("a-file", "x");
    const std::string d = dir_.path();
    const std::string beast = "receiver=\"beast\"\r\npath=\"/dev/ttyUSB0\"\r\n";
    const std::string owners = "receiver=\"beast\"\r\npath=\"" + session +
                               "\"\r\nlogpath=\"/etc\"\r\nlogmode=\"5\"\r\n";
    struct Case {
        std::string legend;
        std::string file;
        std::string query;
        const char* refused_key;  // null when saved
    };
    std::vector<Case> cases = {
        {"a serial line", beast, "path=/dev/null", nullptr},
        {"a serial line and its speed", beast, "receiver=sbs1usb&path=/dev/null@921600", nullptr},
        {"no device: the kind's default", beast, "path=", nullptr},
        {"a session's terminal", beast, "path=" + session, "path"},
        {"the controlling terminal", beast, "path=/dev/tty", "path"},
        {"the console", beast, "path=/dev/console", "path"},
        {"another device", beast, "path=/dev/zero", "path"},
        {"a missing device", beast, "path=/dev/ttyUSB9", "path"},
        {"a descriptor that resolves to a serial line", beast, "path=/dev/fd/" + std::to_string(null_fd), "path"},
        {"the standard input", beast, "path=/dev/stdin", "path"},
        {"a terminal behind a speed", beast, "receiver=avr&path=/dev/tty@115200", "path"},
        {"a terminal for a kind that reads a host", beast, "receiver=beast-tcp&path=/dev/tty", "path"},
        {"the file's own device kept", owners, "path=" + session + "&gt=1", nullptr},
        {"the owner's log directory", beast, "logpath=" + d + "/logs", nullptr},
        {"the owner's log directory through a link", beast, "logpath=" + d + "/to-logs", nullptr},
        {"a missing log directory", beast, "logpath=" + d + "/none", "logpath"},
        {"a file as log directory", beast, "logpath=" + d + "/a-file", "logpath"},
        {"a link to a system directory", beast, "logpath=" + d + "/to-etc", "logpath"},
        {"the file's own log directory and mode kept", owners, "logpath=/etc&logmode=5&gt=1", nullptr},
        {"no log mode", beast, "logmode=", nullptr},
    };
    for (const char* dir : {"/", "/etc", "/etc/", "/usr", "/usr/share", "/boot", "/bin", "/sbin", "/lib", "/root",
                            "/proc", "/proc/self", "/sys", "/dev", "/dev/shm"}) {
        struct stat st;
        if (::stat(dir, &st) == 0)
            cases.push_back({std::string("the system's ") + dir, beast, std::string("logpath=") + dir, "logpath"});
    }
    for (const char* mode : {"0", "1", "2"})
        cases.push_back({std::string("log mode ") + mode, beast, std::string("logmode=") + mode, nullptr});
    for (const char* mode : {"3", "-1", "01", "1+", "x"})
        cases.push_back({std::string("log mode ") + mode, beast, std::string("logmode=") + mode, "logmode"});
    for (const char* kind : {"beast", "radarcape", "avr", "microadsb", "sbs1usb", "sbs3usb", "beast-tcp", "sbs1tcp"}) {
        const std::string receiver = std::string("receiver=") + kind;
        cases.push_back({std::string(kind) + " on a serial line", beast, receiver + "&path=/dev/null", nullptr});
        cases.push_back({std::string(kind) + " on a session's terminal", beast, receiver + "&path=" + session, "path"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir_.write("k.ini", c.file);
        WebUiReply r = call("/save.bin", c.query);
        if (c.refused_key == nullptr) {
            EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
            continue;
        }
        EXPECT_EQ(r.bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.bytes;
        EXPECT_EQ(r.body().compare(0, 10, "Not saved:"), 0) << r.body();
        EXPECT_NE(r.body().find(std::string(" ") + c.refused_key + " must"), std::string::npos) << r.body();
        EXPECT_EQ(dir_.read("k.ini"), c.file);
    }
    // The kernel's own list: no serial line backs /dev/null, /dev/tty or the
    // console on any machine.
    reset_web_guard_hooks();
    for (const char* device : {"/dev/null", "/dev/tty", "/dev/console"}) {
        SCOPED_TRACE(device);
        dir_.write("k.ini", beast);
        WebUiReply r = call("/save.bin", std::string("path=") + device);
        EXPECT_EQ(r.body().compare(0, 10, "Not saved:"), 0) << r.bytes;
        EXPECT_EQ(dir_.read("k.ini"), beast);
    }
    ::close(null_fd);
    ::close(pty);
}

// The log holds what the program printed, settings and status among it:
// like them, it is read only under a name of the station's. Under its own
// names the server reads it from disk as before.
TEST_F(WebGuardTest, LogsOnlyUnderTheStationsName) {
    web_guard_hooks().host_name = [] { return std::string("roofbox"); };
    for (const char* path : {"/kestrad.log", "/kestrad.1.log", "/kestrad.2.log", "/other.log"}) {
        SCOPED_TRACE(path);
        for (const char* host :
             {"Host: attacker.example", "Host: attacker.example:8754", "Host: 127.0.0.1\r\nHost: a.b"}) {
            SCOPED_TRACE(host);
            const WebUiReply r = call(path, "", host);
            EXPECT_EQ(r.handled, 1);
            EXPECT_EQ(r.bytes, testing_support::fixed_reply("HTTP/1.1 403 Forbidden",
                                           std::string("FORBIDDEN :> ") + change_refusal_text(change_refusal::host)));
        }
        for (const char* host : {"Host: 192.168.1.5:8754", "Host: roofbox.local", "Host: localhost", ""}) {
            SCOPED_TRACE(host);
            const WebUiReply r = call(path, "", host);
            EXPECT_EQ(r.handled, 0) << r.bytes;
            EXPECT_EQ(r.bytes, "");
        }
    }
    // Other names that merely hold ".log" are no log files.
    EXPECT_EQ(call("/catalog.html", "", "Host: attacker.example").handled, 0);
    EXPECT_EQ(call("/a.logo", "", "Host: attacker.example").handled, 0);
    reset_web_guard_hooks();
}

// A name the web UI saves is opened or run by root at each start, and by
// the reader again every few seconds: what it leads to may be changed by
// nobody but root, anywhere on the way, now and later, or a local user
// could point it elsewhere once it is saved. A shared directory such as
// /tmp or /dev/shm on the way will not do, sticky as it is: root's entry
// there lasts only until a cleaner or a reboot removes it, and then anyone
// may make it again. Each refusal names the key, the value as sent and
// why, who may change a directory included; the accepted cases are root's
// own.
TEST_F(WebGuardTest, BrowserSavesOnlyNamesRootAloneCanChange) {
    const std::string not_here = testing_support::not_a_root_place(dir_.path());
    if (!not_here.empty()) GTEST_SKIP() << not_here;
    // /dev/null and /dev/zero play serial lines with hardware behind them;
    // the kernel writes its console to tty1 and to "zero".
    fake_sysfs({"null", "zero", "tty1"}, {"tty"}, "tty1 zero\n");
    const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(::grantpt(pty), 0);
    ASSERT_EQ(::unlockpt(pty), 0);
    const std::string session = ::ptsname(pty);
    const std::string d = dir_.path();
    const uid_t other = testing_support::kOtherUser;
    auto make_dir = [&](const std::string& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    auto program = [&](const std::string& path, mode_t mode) {
        ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700)), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    // Decoder programs.
    program(d + "/dump1090-ok", 0755);
    program(d + "/dump1090-theirs", 0755);
    ASSERT_EQ(::chown((d + "/dump1090-theirs").c_str(), other, other), 0);
    program(d + "/dump1090-group", 0775);
    make_dir(d + "/open", 0777);
    program(d + "/open/dump1090-x", 0755);
    ASSERT_EQ(::symlink("../dump1090-ok", (d + "/open/dump1090-link").c_str()), 0);
    make_dir(d + "/sticky", 01777);
    program(d + "/sticky/dump1090-x", 0755);
    make_dir(d + "/staff", 0775);
    ASSERT_EQ(::chown((d + "/staff").c_str(), 0, other), 0);
    program(d + "/staff/dump1090-x", 0755);
    const std::string staff = "a directory the group " + util::group_name(other) + " may change";
    // Root's own, in root's own directories, under the shared /tmp.
    testing_support::TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
    program(shared.file("dump1090-x"), 0755);
    make_dir(shared.file("logs"), 0755);
    // Log directories.
    make_dir(d + "/logs", 0755);
    make_dir(d + "/logs\\", 0755);
    make_dir(d + "/logs-sticky", 01777);
    make_dir(d + "/logs-sticky/sub", 0755);
    make_dir(d + "/logs-open", 0777);
    make_dir(d + "/open/logs", 0755);
    ASSERT_EQ(::symlink("../logs", (d + "/open/to-logs").c_str()), 0);
    make_dir(d + "/theirs", 0755);
    ASSERT_EQ(::chown((d + "/theirs").c_str(), other, other), 0);
    testing_support::OtherUsersProcess someone(true);
    ASSERT_TRUE(someone.up());

    const std::string beast = "receiver=\"beast\"\r\npath=\"/dev/ttyUSB0\"\r\n";
    struct Case {
        std::string legend;
        std::string receiver;  // sent with the value
        const char* key;
        std::string value;
        const char* why;  // null when saved
    };
    std::vector<Case> cases = {
        {"root's decoder in root's directory", "dvbt", "path", d + "/dump1090-ok", nullptr},
        {"root's decoder in a sticky directory", "dvbt", "path", d + "/sticky/dump1090-x",
         "a directory everyone may change"},
        {"root's decoder in root's directory under the shared temporary one", "dvbt", "path",
         shared.file("dump1090-x"), "a directory everyone may change"},
        {"a decoder in a directory anyone may write", "dvbt", "path", d + "/open/dump1090-x",
         "a directory everyone may change"},
        {"a decoder through a link in such a directory", "dvbt", "path", d + "/open/dump1090-link",
         "a directory everyone may change"},
        {"a decoder in a directory its group may write", "dvbt", "path", d + "/staff/dump1090-x", staff.c_str()},
        {"a decoder owned by nobody", "dvbt", "path", d + "/dump1090-theirs", "owned by another user"},
        {"another kind's decoder", "dvbt-mr", "path", d + "/dump1090-ok", "not a mr-dump1090 decoder"},
        {"a decoder its group may write", "dvbt", "path", d + "/dump1090-group", "a program group or others may write"},
        {"a decoder by a relative name", "dvbt", "path", "dump1090-ok", "a relative name"},
        {"a decoder from the home directory", "dvbt", "path", "~/dump1090", "a relative name"},
        {"a serial line", "beast", "path", "/dev/null", nullptr},
        {"the console's serial line", "beast", "path", "/dev/zero", "the system's console"},
        {"the console itself", "beast", "path", "/dev/console", "the system's console"},
        {"a missing adapter", "beast", "path", "/dev/ttyUSB9", "no such file"},
        {"a session's terminal", "sbs3usb", "path", session, "not a serial line"},
        {"a log directory in root's directory", "beast", "logpath", d + "/logs", nullptr},
        {"a sticky log directory", "beast", "logpath", d + "/logs-sticky", nullptr},
        {"a log directory its group may write", "beast", "logpath", d + "/staff", nullptr},
        {"a log directory anyone may write", "beast", "logpath", d + "/logs-open", "a directory everyone may change"},
        {"a log directory inside a directory anyone may write", "beast", "logpath", d + "/open/logs",
         "a directory everyone may change"},
        {"a log directory through a link in such a directory", "beast", "logpath", d + "/open/to-logs",
         "a directory everyone may change"},
        {"root's log directory under the shared temporary one", "beast", "logpath", shared.file("logs"),
         "a directory everyone may change"},
        {"a log directory inside a sticky one", "beast", "logpath", d + "/logs-sticky/sub",
         "a directory everyone may change"},
        {"a log directory owned by nobody", "beast", "logpath", d + "/theirs", "owned by another user"},
        {"another user's process's working directory", "beast", "logpath",
         "/proc/" + std::to_string(someone.pid()) + "/cwd", "owned by another user"},
        {"a log directory ending in a backslash", "beast", "logpath", d + "/logs\\", "it ends in a backslash"},
        {"a system directory", "beast", "logpath", "/usr/lib", "a system directory"},
        {"a relative log directory", "beast", "logpath", "logs", "a relative name"},
    };
    struct stat st;
    if (::lstat("/dev/tty1", &st) == 0 && S_ISCHR(st.st_mode) && st.st_uid == 0)
        cases.push_back({"the console's terminal", "avr", "path", "/dev/tty1@115200", "the system's console"});
    // The shared temporary directory itself takes the log: its files are
    // written only while they are root's.
    const util::root_name_t tmp = util::resolve_root_name("/tmp");
    if (tmp.outcome == util::root_name::ok && (tmp.end.st_mode & S_ISVTX) != 0)
        cases.push_back({"the shared temporary directory", "beast", "logpath", "/tmp", nullptr});
    // Links under /dev: root's in a directory of the test's own (root's,
    // 0700: a serial line is taken only under /dev/), another user's there;
    // root's in root's directory under the shared /dev/shm, and in a
    // directory anyone may write there; and a name whose part before "@" is
    // a serial line while the whole of it is a terminal.
    std::optional<testing_support::TempDir> own;
    if (::access("/dev", W_OK) == 0) own.emplace("/dev");
    if (own) {
        ASSERT_EQ(::symlink("/dev/null", own->file("line").c_str()), 0);
        ASSERT_EQ(::symlink(session.c_str(), own->file("line@921600").c_str()), 0);
        ASSERT_EQ(::symlink("/dev/null", own->file("theirs").c_str()), 0);
        ASSERT_EQ(::lchown(own->file("theirs").c_str(), other, other), 0);
        const std::vector<Case> links = {
            {"root's link in root's directory", "beast", "path", own->file("line"), nullptr},
            {"another user's link", "avr", "path", own->file("theirs"), "owned by another user"},
            {"a serial line before the speed", "sbs1usb", "path", own->file("line@921600"), nullptr},
            {"the whole name, which the reader opens", "sbs3usb", "path", own->file("line@921600"),
             "not a serial line"},
        };
        cases.insert(cases.end(), links.begin(), links.end());
    } else {
        std::printf("/dev is not writable here: the cases of links in a directory of root's under /dev are left "
                    "out\n");
    }
    std::optional<testing_support::TempDir> shm;
    if (::access("/dev/shm", W_OK) == 0) shm.emplace("/dev/shm");
    if (shm) {
        ASSERT_EQ(::chmod(shm->path().c_str(), 0755), 0);
        ASSERT_EQ(::symlink("/dev/null", shm->file("line").c_str()), 0);
        make_dir(shm->file("open"), 0777);
        ASSERT_EQ(::symlink("/dev/null", shm->file("open/line").c_str()), 0);
        const std::vector<Case> links = {
            {"root's link in root's directory under the shared /dev/shm", "beast", "path", shm->file("line"),
             "a directory everyone may change"},
            {"a link in a directory anyone may write", "beast", "path", shm->file("open/line"),
             "a directory everyone may change"},
        };
        cases.insert(cases.end(), links.begin(), links.end());
    } else {
        std::printf("no /dev/shm: the cases of links under it are left out\n");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend + ": " + c.receiver + " " + c.key + "=" + c.value);
        dir_.write("k.ini", beast);
        const WebUiReply r = call("/save.bin", "receiver=" + c.receiver + "&" + c.key + "=" + query_value(c.value));
        if (c.why == nullptr) {
            EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
            std::map<std::string, std::string> saved;
            read_config(saved, dir_.file("k.ini").c_str());
            EXPECT_EQ(saved[c.key], c.value) << "the name is kept as given";
            continue;
        }
        EXPECT_EQ(r.bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.bytes;
        const std::string named = std::string("Not saved: ") + c.key + " \"" + c.value + "\" is refused: " + c.why;
        EXPECT_EQ(r.body().compare(0, named.size(), named), 0) << r.body();
        EXPECT_EQ(dir_.read("k.ini"), beast);
    }
    ::close(pty);
}

// The machine's own console list decides too: a /dev/ttyS0 that the kernel
// writes its console to is refused, one it does not (and that hardware
// backs) is taken.
TEST_F(WebGuardTest, TheMachinesConsoleIsNoSerialLine) {
    struct stat st;
    if (::lstat("/dev/ttyS0", &st) != 0 || !S_ISCHR(st.st_mode) || st.st_uid != 0 ||
        ::stat("/sys/class/tty/ttyS0/device", &st) != 0)
        GTEST_SKIP() << "no serial line /dev/ttyS0 here";
    const std::string active = testing_support::read_file("/sys/class/tty/console/active");
    bool console = false;
    for (const std::string& name : util::split_words(active.c_str()))
        console = console || name == "ttyS0" || name == "ttyS0\n";
    const std::string beast = "receiver=\"beast\"\r\n";
    dir_.write("k.ini", beast);
    const WebUiReply r = call("/save.bin", "path=/dev/ttyS0");
    if (console) {
        EXPECT_NE(r.body().find("path \"/dev/ttyS0\" is refused: the system's console."), std::string::npos)
            << r.body();
        EXPECT_EQ(dir_.read("k.ini"), beast);
    } else {
        EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
    }
}

// What the page sends back is the file's value where it has one, else the
// value in effect: that of the command line, or the file's at start. Either
// is the owner's and not new, whatever the rules for a new value say; a
// byte that is not UTF-8 comes back as U+FFFD and keeps its own byte.
TEST_F(WebGuardTest, TheValueInEffectIsNotNew) {
    const std::string replaced = "caf\xEF\xBF\xBD";
    struct Case {
        std::string legend;
        std::vector<std::string> cmdline;
        std::string query;
        std::string saved;  // a line the file then holds, empty when refused
    };
    const Case cases[] = {
        {"a log mode the page does not offer", {"--logmode=3"}, "host=10.0.0.2&logmode=3", "logmode=\"3\""},
        {"a log directory of the system's", {"--logpath=/usr/lib"}, "host=10.0.0.2&logpath=/usr/lib",
         "logpath=\"/usr/lib\""},
        {"a device that is no serial line", {"--path=/dev/zero"}, "host=10.0.0.2&path=/dev/zero",
         "path=\"/dev/zero\""},
        {"a program of the owner's", {"--receiver=dvbt", "--path=/opt/own/decoder"},
         "receiver=dvbt&path=/opt/own/decoder", "path=\"/opt/own/decoder\""},
        {"bytes that are not UTF-8, as the page shows them", {"--path=/dev/caf\xE9"},
         "host=10.0.0.2&path=" + query_value("/dev/" + replaced), "path=\"/dev/caf\xE9\""},
        {"another log mode", {"--logmode=3"}, "host=10.0.0.2&logmode=4", ""},
        {"another log directory", {"--logpath=/usr/lib"}, "logpath=/usr/share", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        args(c.cmdline);
        const std::string before = "receiver=\"beast\"\r\n";
        dir_.write("k.ini", before);
        const WebUiReply r = call("/save.bin", c.query);
        if (c.saved.empty()) {
            EXPECT_EQ(r.body().compare(0, 10, "Not saved:"), 0) << r.bytes;
            EXPECT_EQ(dir_.read("k.ini"), before);
            continue;
        }
        EXPECT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
        EXPECT_NE(dir_.read("k.ini").find(c.saved + "\r\n"), std::string::npos) << dir_.read("k.ini");
    }
}

// A log directory saved from the page is where the restarted program
// writes its log: the directory the check examined, under the name the
// owner gave.
TEST_F(WebGuardTest, TheSavedLogDirectoryTakesTheLog) {
    const std::string not_here = testing_support::not_a_root_place(dir_.path());
    if (!not_here.empty()) GTEST_SKIP() << not_here;
    ASSERT_EQ(::mkdir(dir_.file("logs").c_str(), 0755), 0);
    dir_.write("k.ini", "");
    const WebUiReply r = call("/save.bin", "logpath=" + query_value(dir_.file("logs")) + "&logmode=1");
    ASSERT_EQ(r.bytes.compare(0, 18, "HTTP/1.1 302 Found"), 0) << r.bytes;
    testing_support::Child kestrad({KESTRAD_BIN, "--offline=yes", "--httpd=no", "--quiet",
                                    "--config-file=" + dir_.file("k.ini"),
                                    "--monitor-file=" + dir_.file("status.txt")});
    // Running (its status published, its signals handled) and logging.
    EXPECT_TRUE(kestrad.wait_until(
        [&] {
            return dir_.read("status.txt").find("time_update_utc=") != std::string::npos &&
                   dir_.read("logs/kestrad.log").find("[main][i]QORV Feeder/Decoder\n") != std::string::npos;
        },
        std::chrono::milliseconds(30000)))
        << kestrad.output();
    kestrad.signal(SIGTERM);
    const int st = kestrad.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kestrad.output();
}
