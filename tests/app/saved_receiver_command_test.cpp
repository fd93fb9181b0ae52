// Settings saved through the web UI reach the DVB-T decoder child after a
// restart: its program and arguments, never a command line for a shell.
// The restart is played in this process: the file read again, the receiver
// selected again (its shell commands answered, not run) and the child
// started by the Beast driver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/receiver_selection.h"
#include "app/settings.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/http_request.h"
#include "foundation/util.h"
#include "pipeline/beast_driver.h"
#include "support/command_line.h"
#include "support/root_place.h"
#include "support/test_support.h"
#include "web_ui_fixture.h"

using libcommon_impl::ArgsData;
using testing_support::TempDir;

namespace {

class SavedReceiverCommand : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
        // The browser may name the decoder stand-in only where root alone
        // can change it.
        const std::string not_here = testing_support::not_a_root_place(dir_.path());
        if (!not_here.empty()) GTEST_SKIP() << not_here;
        // Selection's commands (ps, rmmod, egrep) are answered, never run.
        util::set_command_runner([](const char*, int* status) {
            if (status) *status = 1;
            return std::string();
        });
        selection_hooks().file_exists = [](const char*) { return false; };
        command_line_.set({"kestrad", "--config-file=" + dir_.file("k.ini"), "--offline=yes", "--httpd=no"});
        // The decoder stand-in notes its arguments, then speaks AVR. It
        // bears the decoder's name, as the browser may name no other program.
        dir_.write("dump1090-stand-in", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > args.txt\n"
                                 "echo '*8D4840D6202CC371C32CE0576098;'\nexec sleep 30\n");
        chmod(dir_.file("dump1090-stand-in").c_str(), 0755);
    }
    void TearDown() override {
        reset_selection_hooks();
        util::set_command_runner(nullptr);
        WebUiFixture::TearDown();
    }

    void request(const std::string& path, const std::string& query = std::string()) {
        EXPECT_NE(call(path, query).handled, 0);
    }

    // What a restarted program does up to the child: the file read anew,
    // the receiver selected, the link opened. The arguments the child got.
    std::string restart_and_start_decoder() {
        EXPECT_EQ(g_restart.load(), 1);
        reset_settings();
        ArgsData::instance()->config.clear();
        read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(setup_receiver(), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_sel.receiver_url.compare(0, 6, "exe://"), 0) << out;
        ::unlink(dir_.file("args.txt").c_str());
        cSBS1Beast d("");
        d.set_read_tick(true, 0, 100000);
        if (d.open(g_sel.receiver_url.c_str()) != 0) return "(not started)";
        bool up = testing_support::wait_until([&] {
            modes_message_t m;
            return d.read_message(&m) == 0;
        });
        EXPECT_TRUE(up);
        testing::internal::CaptureStdout();
        d.close();
        testing::internal::GetCapturedStdout();
        return dir_.read("args.txt");
    }

};

}  // namespace

TEST_F(SavedReceiverCommand, ProcessArgumentsNeverRunACommand) {
    struct Case {
        const char* legend;
        std::string procargs;  // as the browser encodes it
        std::string args;      // what the decoder receives
    };
    const Case cases[] = {
        {"a command after a semicolon", "x%3B+touch+owned+%23", "[x;][touch][owned][#][--raw]"},
        {"substitutions and a pipe", "%24%28touch+owned%29+%60touch+owned%60+%7C+tee+owned",
         "[$(touch][owned)][`touch][owned`][|][tee][owned][--raw]"},
        {"quotes and redirections", "%27a+b%27+%3Eowned+2%3E%261", "['a][b'][>owned][2>&1][--raw]"},
        {"plain arguments", "--gain+40", "[--gain][40][--raw]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        reset_settings();
        request("/save.bin", "receiver=dvbt&path=" + dir_.file("dump1090-stand-in") + "&procargs=" + c.procargs);
        request("/restart.bin");
        EXPECT_EQ(restart_and_start_decoder(), c.args);
        EXPECT_NE(access(dir_.file("owned").c_str(), F_OK), 0) << "a saved setting ran a command";
    }
}

// The reader takes any address it is given, and three of its forms are no
// device: "exe://" starts a program, "file://" and "stdin" read what they
// name. A save from the web UI, for any receiver kind and through `path` or
// `host`, never leads the restarted program to one of them (the DVB-T kinds
// start their own decoder, which is all they may start).
TEST_F(SavedReceiverCommand, NoSavedAddressStartsOrReadsAnything) {
    const std::string owned = dir_.file("owned");
    dir_.write("secret", "*8D4840D6202CC371C32CE0576098;\n");
    const std::string values[] = {
        "exe:///bin/sh -c 'touch " + owned + "'",
        "exe://" + dir_.file("dump1090-stand-in"),
        "file://" + dir_.file("secret"),
        "stdin",
    };
    const char* kinds[] = {"dvbt",   "dvbt-mr",   "sbs1usb", "sbs3usb",   "sbs1tcp", "sbs3tcp",   "basestation",
                           "avr-tcp", "avr",       "microadsb", "beast", "beast-tcp", "radarcape", "radarcape-tcp"};
    int saved = 0;
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        for (const char* key : {"path", "host"}) {
            SCOPED_TRACE(key);
            for (const std::string& value : values) {
                SCOPED_TRACE(value);
                reset_settings();
                const std::string before = "receiver=\"beast\"\r\n";
                dir_.write("k.ini", before);
                const WebUiReply r = call("/save.bin", std::string("receiver=") + kind + "&" + key + "=" +
                                                           query_value(value));
                if (r.bytes.compare(0, 18, "HTTP/1.1 302 Found") != 0) {
                    EXPECT_EQ(r.body().compare(0, 10, "Not saved:"), 0) << r.bytes;
                    EXPECT_EQ(dir_.read("k.ini"), before);
                    continue;
                }
                ++saved;
                EXPECT_STREQ(key, "host") << "a path that is no device was saved";
                // The restart: the file read anew and the receiver selected.
                ArgsData::instance()->config.clear();
                read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str());
                testing::internal::CaptureStdout();
                setup_receiver();
                const std::string out = testing::internal::GetCapturedStdout();
                const std::string& url = g_sel.receiver_url;
                if (std::strncmp(kind, "dvbt", 4) == 0) {
                    EXPECT_EQ(url.compare(0, 20, "exe:///usr/lib/qorv/"), 0) << url;
                    EXPECT_EQ(url.find(value), std::string::npos) << url;
                    continue;
                }
                // The SBS-1 drivers take the link as a host name or a
                // device; only the Beast driver knows the other forms.
                if (g_sel.reader_kind != kReaderBeastAvr && g_sel.reader_kind != kReaderBeastBox &&
                    g_sel.reader_kind != kReaderMicroAdsb)
                    continue;
                EXPECT_NE(url.compare(0, 6, "exe://"), 0) << url << out;
                EXPECT_NE(url.compare(0, 7, "file://"), 0) << url;
                EXPECT_NE(url, "stdin");
            }
        }
    }
    EXPECT_GT(saved, 0);
    EXPECT_NE(access(owned.c_str(), F_OK), 0) << "a saved address ran a command";
}
