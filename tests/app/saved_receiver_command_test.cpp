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
#include "support/test_support.h"
#include "web_ui_fixture.h"

using libcommon_impl::ArgsData;
using testing_support::TempDir;

namespace {

class SavedReceiverCommand : public WebUiFixture {
protected:
    void SetUp() override {
        WebUiFixture::SetUp();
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
