// Receiver and output selection with every outside effect replaced: marker
// files come from a set, shell commands are recorded and answered from a
// table (none runs), the web UI start is recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/receiver_selection.h"
#include "app/settings.h"
#include "app/web_ui.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/resolver.h"
#include "foundation/util.h"
#include "service/entry.h"
#include "support/command_line.h"
#include "support/planted.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;
using testing_support::Planted;
using testing_support::TempDir;
using testing_support::Victim;

namespace {

// The stubbed runner looks commands up by exact text, so a case's answer reaches selection only
// when these strings match what selection passes byte for byte.
const char kPs[] = "ps aux | grep 'dump1090$'";
const char kRmmod[] = "/sbin/rmmod dvb_usb_rtl28xxu 2>&1";
const char kPgrep[] = "/usr/bin/pgrep -f fa-mlat-client";
const char kNetstat[] = "/bin/netstat -nlt | grep 0.0.0.0:30005 | wc -l";

// What a stubbed command prints and the status handed back through the runner's status pointer.
struct Answer {
    std::string out;
    int status;
};

// The hooks installed here are lambdas without captures, so they reach the running test's markers,
// answers and records through the static current pointer, which SetUp sets before installing them
// and TearDown clears.
class SelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        current = this;
        // Selection reads and writes process-wide state: the argument store, settings, timestamp
        // class and GPS offset are reset so no case sees values left by an earlier one.
        ArgsData::instance()->reset();
        reset_settings();
        // Reset because some receivers set it (radarcape-tcp leaves 6) and the next case would
        // otherwise read that value.
        set_receiver_timestamp_class(0);
        gps_set_utc_offset(0);
        stats_path_ = dir_.file("stats.bin");
        // No command ever runs: each is recorded and answered from the table.
        util::set_command_runner([](const char* cmd, int* status) {
            current->commands.push_back(cmd);
            auto it = current->answers.find(cmd);
            // A command with no table entry prints nothing and reports status 1, which the
            // LocalBeastFeed and Dvbt cases rely on for commands they leave unanswered.
            Answer a = it == current->answers.end() ? Answer{"", 1} : it->second;
            // The caller may pass no status pointer; the status is written only when one is given.
            if (status) *status = a.status;
            return a.out;
        });
        selection_hooks_t& h = selection_hooks();
        // Box detection sees only the paths a case put in markers, never the real file system.
        h.file_exists = [](const char* p) { return current->markers.count(p) != 0; };
        // Records the configuration the web UI would have started with and returns httpd_result;
        // the death test sets it to -1 to reach the thread-creation failure.
        h.start_httpd = [](const httpd_config_t& c) {
            current->httpd_starts.push_back(c);
            return current->httpd_result;
        };
        // This points into stats_path_, so a test that reassigns stats_path_ must set the hook
        // again, as OutputFilesAreOnlyFilesOfTheirOwn does.
        h.stats_path = stats_path_.c_str();
    }
    void TearDown() override {
        // Selection leaves these files open in globals that outlive the case; closing them here
        // keeps handles from piling up over table-driven loops.
        if (g_sel.json_file) std::fclose(g_sel.json_file);
        if (g_sel.stats_file) std::fclose(g_sel.stats_file);
        reset_selection_hooks();
        util::set_command_runner(nullptr);
        reset_settings();
        ArgsData::instance()->reset();
        current = nullptr;
    }

    // A new case inside one test.
    void fresh() {
        // TearDown then SetUp resets all global state mid-test; the recordings and httpd_result
        // are restored between the two so the new case starts empty with the default result 2.
        TearDown();
        markers.clear();
        commands.clear();
        answers.clear();
        httpd_starts.clear();
        httpd_result = 2;
        SetUp();
    }

    // A fresh start whose command line is a case's arguments and then the
    // ones every case of a table shares.
    void fresh_args(std::vector<std::string> a, const std::vector<std::string>& shared) {
        fresh();
        // Case arguments come first: {"--gt=10"} with shared {"--offline=yes"} gives "kestrad
        // --gt=10 --offline=yes".
        a.insert(a.end(), shared.begin(), shared.end());
        args(a);
    }

    void args(const std::vector<std::string>& a) {
        // The program name is prepended as the first argument, so tables list only options.
        std::vector<std::string> all = {"kestrad"};
        all.insert(all.end(), a.begin(), a.end());
        command_line_.set(std::move(all));
    }

    // Runs selection and returns what it printed.
    std::string select(int expect = 0) {
        // Standard output is captured only around setup_receiver, so the returned text is exactly
        // what selection printed; a result other than expect fails with that text attached.
        testing::internal::CaptureStdout();
        int r = setup_receiver();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, expect) << out;
        return out;
    }

    // Set only between SetUp and TearDown; the hooks dereference it, so they must not run outside
    // that window.
    static SelectionTest* current;
    TempDir dir_;
    std::string stats_path_;
    std::set<std::string> markers;
    std::vector<std::string> commands;
    std::map<std::string, Answer> answers;
    std::vector<httpd_config_t> httpd_starts;
    int httpd_result = 2;
    testing_support::CommandLine command_line_;
};
SelectionTest* SelectionTest::current = nullptr;

// Turns a null name into "(null)" so fields left unset, such as a server name whose output is off,
// compare as strings.
std::string str(const char* s) { return s ? s : "(null)"; }

}  // namespace

TEST_F(SelectionTest, ReceiverRowsAndSystemKinds) {
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        std::vector<std::string> markers;
        int reader_kind;
        const char* url;
        const char* beast_cfg;
        const char* name;
        int sbs_type;
        int sbs_port;
        int ts_class;
        bool raw, bs, mpx;
        int output_mode;
        int raw_port, bs_port;
        bool builtin, httpd;
    };
    // Columns follow Case: reader kind, receiver URL, beast options, receiver name, SBS type and
    // port, timestamp class, raw/bs/mpx outputs, output mode, raw and bs ports, built-in system,
    // web UI started.
    const Case cases[] = {
        {"beast, nothing else set", {"--receiver=beast"}, {}, 5, "/dev/ttyUSB0@3000000", "CEg", "unknown", 0, 0, 0,
         false, true, false, 32, 30334, 30003, false, true},
        {"beast with path, speed and options", {"--receiver=beast", "--path=/dev/ttyACM1", "--baudrate=1000000",
         "--beast-cfg=Cd"}, {}, 5, "/dev/ttyACM1@1000000", "Cd", "unknown", 0, 0, 0, false, true, false, 32, 30334,
         30003, false, true},
        {"beast with mpx gets no BaseStation listener", {"--receiver=beast", "--mpx=yes", "--bs=no"}, {}, 5,
         "/dev/ttyUSB0@3000000", "CEg", "unknown", 0, 0, 0, false, false, false, 128, 30334, 30003, false, true},
        {"beast-tcp", {"--receiver=beast-tcp", "--host=10.1.1.1:10005", "--raw=yes"}, {}, 5, "tcp://10.1.1.1:10005",
         "CEg", "unknown", 0, 0, 0, true, true, false, 32, 30334, 30003, false, true},
        {"radarcape over serial", {"--receiver=radarcape"}, {}, 6, "/dev/ttyUSB0@3000000", "CEG", "unknown", 0, 0, 0,
         false, true, false, 32, 30334, 30003, false, true},
        {"radarcape-tcp presets GPS timestamps", {"--receiver=radarcape-tcp"}, {}, 6, "tcp://192.168.1.170:10000",
         "CEG", "unknown", 0, 0, 6, false, true, false, 32, 30334, 30003, false, true},
        {"avr over serial", {"--receiver=avr"}, {}, 5, "avr:///dev/ttyUSB0@115200", "CE", "AVR-USB", 0, 0, 1, false,
         true, false, 32, 30334, 30003, false, true},
        {"microadsb", {"--receiver=microadsb", "--path=/dev/ttyACM0", "--baudrate=921600"}, {}, 8,
         "avr:///dev/ttyACM0@921600", "CE", "unknown", 0, 0, 1, false, true, false, 32, 30334, 30003, false, true},
        {"avr-tcp without piaware", {"--receiver=avr-tcp"}, {}, 5, "avr-tcp://localhost:30002", "CE", "AVR-TCP", 0,
         0, 0, false, true, false, 32, 30334, 30003, false, true},
        {"sbs1tcp, host without port", {"--receiver=sbs1tcp", "--host=10.0.0.5"}, {}, 1, "10.0.0.5", "CE", "SBS1", 1,
         10001, 1, false, true, false, 32, 30334, 30003, false, true},
        {"sbs1tcp, host with port and mpx", {"--receiver=sbs1tcp", "--host=10.0.0.5:3000", "--mpx=yes"}, {}, 1,
         "10.0.0.5", "CE", "SBS1", 1, 3000, 1, false, true, true, 32, 30334, 30003, false, true},
        {"sbs3tcp default host", {"--receiver=sbs3tcp"}, {}, 1, "192.168.1.170", "CE", "SBS3", 3, 10000, 1, false,
         true, false, 32, 30334, 30003, false, true},
        {"sbs3tcp port with a fraction", {"--receiver=sbs3tcp", "--host=h:3001.9"}, {}, 1, "h", "CE", "SBS3", 3, 3001,
         1, false, true, false, 32, 30334, 30003, false, true},
        {"sbs3tcp port out of range", {"--receiver=sbs3tcp", "--host=h:70000"}, {}, 1, "h", "CE", "SBS3", 3, 0, 1,
         false, true, false, 32, 30334, 30003, false, true},
        {"basestation ignores mpx", {"--receiver=basestation", "--mpx=yes"}, {}, 1, "127.0.0.1", "CE", "Basestation",
         10, 30006, 1, false, true, false, 32, 30334, 30003, false, true},
        {"sbs1usb with speed", {"--receiver=sbs1usb", "--path=/dev/ttyUSB1@921600", "--mpx=yes"}, {}, 2,
         "/dev/ttyUSB1", "CE", "SBS1", 1, 0, 1, false, true, true, 32, 30334, 30003, false, true},
        {"sbs1usb without speed", {"--receiver=sbs1usb", "--path=/dev/ttyUSB1"}, {}, 2, "/dev/ttyUSB1", "CE",
         "unknown", 0, 0, 1, false, true, false, 32, 30334, 30003, false, true},
        {"sbs1usb without path", {"--receiver=sbs1usb"}, {}, 2, "", "CE", "unknown", 0, 0, 1, false, true, false, 32,
         30334, 30003, false, true},
        {"sbs3usb", {"--receiver=sbs3usb", "--path=/dev/ttyUSB2@115200", "--mpx=yes"}, {}, 2, "/dev/ttyUSB2@115200",
         "CE", "SBS3", 3, 0, 1, false, true, true, 32, 30334, 30003, false, true},
        {"dvbt", {"--receiver=dvbt", "--raw=yes"}, {}, 5, "exe:///usr/lib/qorv/dump1090  --raw", "CE", "DVBT", 0, 0, 0,
         true, true, false, 32, 30002, 30003, false, true},
        {"dvbt-mr for MLAT without GPS", {"--receiver=dvbt-mr", "--procargs=--gain 40", "--mlat-without-gps=yes"}, {},
         5, "exe:///usr/lib/qorv/mr-dump1090 --gain 40 --raw --mlat", "CE", "DVBT", 0, 0, 0, false, true, false, 32,
         30002, 30003, false, true},
        {"dvbt with --net serves neither output", {"--receiver=dvbt", "--procargs=--net", "--raw=yes"}, {}, 5,
         "exe:///usr/lib/qorv/dump1090 --net --raw", "CE", "DVBT", 0, 0, 0, false, false, false, 128, 30002, 30003,
         false, true},
        {"unsupported receiver still serves outputs", {"--receiver=foo", "--raw=yes"}, {}, 0, "", "CE", "unknown", 0,
         0, 0, true, true, false, 32, 30334, 30003, false, true},
        {"no receiver: no reader, no outputs", {"--raw=yes", "--mpx=yes"}, {}, 0, "", "CE", "unknown", 0, 0, 0, false,
         false, false, 128, 30334, 30003, false, true},
        {"web UI switched off", {"--receiver=beast", "--httpd=no"}, {}, 5, "/dev/ttyUSB0@3000000", "CEg", "unknown",
         0, 0, 0, false, true, false, 32, 30334, 30003, false, false},
        {"qorv box by marker", {"--receiver=beast", "--raw=yes", "--bs=yes", "--mpx=yes", "--raw-record=yes"},
         {"/root/utils/.version"}, 6, "/dev/ttyO5", "CEG", "QORV", 0, 0, 6, true, true, true, 32, 30334, 30003, true,
         false},
        {"qorv box by setting, bs off by default", {"--system=qorv", "--43=/dev/ttyS1", "--beast-cfg=C"}, {}, 6,
         "/dev/ttyS1", "C", "QORV", 0, 0, 6, false, false, false, 128, 30334, 30003, true, false},
        {"qorv box with the web UI asked for", {"--system=qorv", "--httpd=yes"}, {}, 6, "/dev/ttyO5", "CEG", "QORV", 0,
         0, 6, false, false, false, 128, 30334, 30003, true, true},
        {"tessal box by marker", {}, {"/opt/tessal/resources/cfg-msg.ubx"}, 7, "air://00", "CE", "AIR", 0, 0, 6,
         false, false, false, 128, 30334, 30003, true, false},
        {"a system setting hides the box markers", {"--system=other", "--receiver=avr"},
         {"/root/utils/.version", "/opt/tessal/resources/cfg-msg.ubx"}, 5, "avr:///dev/ttyUSB0@115200", "CE",
         "AVR-USB", 0, 0, 1, false, true, false, 32, 30334, 30003, false, true},
        {"radarcape system ignores receiver, raw and mpx",
         {"--receiver=beast", "--raw=yes", "--mpx=yes", "--bs=yes"}, {"/home/root/rcd"}, 6, "tcp://127.0.0.1:10006",
         "CEG", "Radarcape", 0, 0, 6, false, true, false, 32, 30334, 60003, true, false},
        {"radarcape system by setting, bs off by default", {"--system=rcd", "--receiver=beast"}, {}, 6,
         "tcp://127.0.0.1:10006", "CEG", "Radarcape", 0, 0, 6, false, false, false, 128, 30334, 30003, true, false},
        {"radarcape marker despite a system setting", {"--system=other"}, {"/lib/systemd/system/adsb.service"}, 6,
         "tcp://127.0.0.1:10006", "CEG", "Radarcape", 0, 0, 6, false, false, false, 128, 30334, 30003, true, false},
        {"qorv setting wins over radarcape markers", {"--system=qorv"}, {"/root/rcd"}, 6, "/dev/ttyO5", "CEG", "QORV",
         0, 0, 6, false, false, false, 128, 30334, 30003, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Every row also gets --offline=yes and a JSON file in the test directory, so no row needs
        // network access.
        fresh_args(c.args, {"--offline=yes", "--json-file=" + dir_.file("flights.js")});
        // Inserted after fresh_args, because fresh clears the marker set.
        markers.insert(c.markers.begin(), c.markers.end());
        std::string out = select();
        EXPECT_EQ(g_sel.reader_kind, c.reader_kind) << out;
        // The reader flag follows the kind: rows with kind 0 (unsupported or no receiver) expect
        // it off.
        EXPECT_EQ(g_sel.reader_flag, c.reader_kind != 0);
        // Only a generic station without a receiver setting says so.
        const bool unconfigured = std::string(c.legend).rfind("no receiver", 0) == 0;
        EXPECT_EQ(out.find("[w]No receiver configured: receiver is not set in " + config_file_path() +
                           " nor on the command line") != std::string::npos,
                  unconfigured)
            << out;
        EXPECT_EQ(g_sel.receiver_url, c.url);
        EXPECT_EQ(g_sel.beast_cfg, c.beast_cfg);
        EXPECT_EQ(str(g_settings.receiver_name), c.name);
        EXPECT_EQ(g_sel.sbs_type, c.sbs_type);
        EXPECT_EQ(g_sel.sbs_tcp_port, c.sbs_port);
        EXPECT_EQ(receiver_timestamp_class(), c.ts_class);
        EXPECT_EQ(g_sel.out_raw, c.raw);
        EXPECT_EQ(g_sel.out_bs, c.bs);
        EXPECT_EQ(g_sel.out_mpx, c.mpx);
        EXPECT_EQ(g_settings.output_mode, c.output_mode);
        EXPECT_EQ(g_settings.raw_server.port, c.raw_port);
        EXPECT_EQ(g_settings.bs_server.port, c.bs_port);
        // Server names are set only for outputs that are on; "(null)" is str's text for an unset
        // name.
        EXPECT_EQ(str(g_settings.raw_server.name), c.raw ? "raw" : "(null)");
        EXPECT_EQ(str(g_settings.bs_server.name), c.bs ? "bs" : "(null)");
        // No row moves the BaseStation port; only the test-ports variable does, in
        // TestPortsMoveWebUiAndOutputs.
        EXPECT_EQ(g_settings.basestation_port, 20072);
        EXPECT_EQ(g_sel.builtin_system, c.builtin);
        EXPECT_EQ(g_sel.httpd_started, c.httpd);
        // A row expecting the web UI must see exactly one recorded start, and none otherwise.
        EXPECT_EQ(httpd_starts.size(), c.httpd ? 1u : 0u);
        EXPECT_EQ(g_sel.feed_mode, "feed");
        EXPECT_EQ(g_settings.gt, 600);
        EXPECT_EQ(g_settings.confirm_threshold, 2);
        EXPECT_EQ(g_sel.offline, 1);
        EXPECT_EQ(g_sel.online, 0);
    }
}

TEST_F(SelectionTest, ReceiverBoxOutputs) {
    // The tessal system with a JSON file and a GPS mode given, to see which box defaults the
    // settings override.
    args({"--system=tessal", "--offline=yes", "--json-file=" + dir_.file("flights.js"), "--raw-record=yes",
          "--gps-mode=ubx"});
    std::string out = select();
    EXPECT_NE(out.find("[main][i]JSON generation to " + dir_.file("flights.js") + "\n"), std::string::npos) << out;
    // The JSON file starts with an empty flights callback before any aircraft.
    EXPECT_EQ(dir_.read("flights.js"), "qorv_callback({});");
    ASSERT_NE(g_sel.json_file, nullptr);
    // The handle kept for later writing is at offset 0 although the file already holds the empty
    // callback.
    EXPECT_EQ(std::ftell(g_sel.json_file), 0);
    EXPECT_EQ(g_sel.out_json, 1);
    EXPECT_EQ(g_sel.out_raw_record, 1);
    EXPECT_EQ(g_sel.gps_nmea, 0);  // the gps-mode setting wins over the box default
    ASSERT_NE(g_sel.stats_file, nullptr);
    struct stat st;
    // The counter file is created at the hooked path and left empty.
    EXPECT_EQ(::stat(stats_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(SelectionTest, ReceiverBoxFileFailures) {
    // The counter file is not opened through a symlink, and its target is
    // left untouched; the JSON file in a missing directory is reported.
    dir_.write("victim", "keep me");
    // The counter path is a symlink to victim, so any write through it would show in victim's
    // content.
    ASSERT_EQ(::symlink(dir_.file("victim").c_str(), stats_path_.c_str()), 0);
    // The directory does not exist, so opening the JSON file fails and selection must report it.
    std::string json = dir_.file("missing/flights.js");
    args({"--system=qorv", "--offline=yes", "--json-file=" + json});
    std::string out = select();
    // The counter file is not opened at all rather than opened through the link.
    EXPECT_EQ(g_sel.stats_file, nullptr);
    EXPECT_EQ(dir_.read("victim"), "keep me");
    EXPECT_NE(out.find("[main][e]JSON generation failed for " + json + "\n"), std::string::npos) << out;
    EXPECT_EQ(g_sel.json_file, nullptr);
    EXPECT_EQ(g_sel.out_json, 0);
}

// Both files may lie in directories that others can write (the web UI's,
// /tmp): nothing a user puts under their names is emptied or written.
TEST_F(SelectionTest, OutputFilesAreOnlyFilesOfTheirOwn) {
    // One pass per planted kind returned by plantable for the four asked, each in a fresh fixture
    // and directory.
    for (Planted what : testing_support::plantable(
             {Planted::kSymlink, Planted::kHardLink, Planted::kReadFifo, Planted::kOthersFile})) {
        SCOPED_TRACE(testing_support::legend(what));
        fresh();
        TempDir files;
        Victim counter_victim(files, "counter-victim"), json_victim(files, "json-victim");
        // fresh pointed the hook at dir_'s stats file; it is moved into files and the hook set
        // again, since its pointer came from the old string.
        stats_path_ = files.file("stats.bin");
        selection_hooks().stats_path = stats_path_.c_str();
        const std::string json = files.file("flights.js");
        // Both output paths are planted with the same kind of object, tied to a victim whose
        // content is checked at the end.
        ASSERT_TRUE(counter_victim.plant(what, stats_path_));
        ASSERT_TRUE(json_victim.plant(what, json));
        args({"--system=qorv", "--offline=yes", "--json-file=" + json});
        std::string out = select();
        EXPECT_EQ(g_sel.stats_file, nullptr);
        // A planted JSON path gives the same failure line as a missing directory.
        EXPECT_NE(out.find("[main][e]JSON generation failed for " + json + "\n"), std::string::npos) << out;
        EXPECT_EQ(g_sel.json_file, nullptr);
        EXPECT_EQ(g_sel.out_json, 0);
        EXPECT_TRUE(counter_victim.unchanged());
        EXPECT_TRUE(json_victim.unchanged());
    }
}

TEST_F(SelectionTest, LocalBeastFeed) {
    struct Case {
        const char* legend;
        int piaware;
        const char* pgrep;
        const char* netstat;
        std::vector<std::string> commands;
        bool local;
    };
    const Case cases[] = {
        {"no piaware: nothing is asked", 0, "123", "1", {}, false},
        {"mlat client running", 1, "4711", "0", {kPgrep}, true},
        {"listener on 30005", 1, "", "1", {kPgrep, kNetstat}, true},
        {"neither", 1, "", "0", {kPgrep, kNetstat}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        fresh();
        args({"--offline=yes", "--receiver=avr-tcp", "--host=10.9.9.9:30002"});
        // Set on the selection globals after fresh, so the piaware state is the case's own.
        g_sel.piaware = c.piaware;
        // pgrep reports success only when it printed a pid: "4711" gives status 0, "" gives status
        // 1.
        answers[kPgrep] = {c.pgrep, c.pgrep[0] ? 0 : 1};
        // netstat is answered with status 0 in each row; only the count it prints decides.
        answers[kNetstat] = {c.netstat, 0};
        select();
        // commands[0] is the updater check, so asked holds only the piaware probes; when pgrep
        // finds the mlat client, netstat is never asked.
        std::vector<std::string> asked(commands.begin() + 1, commands.end());  // after the updater check
        EXPECT_EQ(asked, c.commands);
        EXPECT_EQ(g_sel.reader_kind, 5);
        // A local feed replaces the AVR-TCP address with the Beast listener on localhost:30005.
        EXPECT_EQ(g_sel.receiver_url, c.local ? "tcp://localhost:30005" : "avr-tcp://10.9.9.9:30002");
        EXPECT_EQ(str(g_settings.receiver_name), c.local ? "DVBT-TCP-BEAST-RAW" : "AVR-TCP");
        EXPECT_EQ(g_sel.beast_cfg, c.local ? "Cg" : "CE");
        // Choosing the local feed sets piaware to 2; otherwise it keeps the value the case gave.
        EXPECT_EQ(g_sel.piaware, c.local ? 2 : c.piaware);
    }
}

TEST_F(SelectionTest, DvbtCommandsAndMessages) {
    struct Case {
        const char* legend;
        std::string procargs;
        int rmmod_status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"module removed", "", 0, {"OK\n"}},
        {"module not removed", "", 256, {"ERROR\n"}},
        {"--net", "--net --net-bo-port 30005", 0,
         {"[w]Detected --net argument for dump1090, disabling internal RAW feed!\n",
          "[w]Detected --net argument for dump1090, disabling internal BS feed!\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        fresh();
        args({"--offline=yes", "--receiver=dvbt", "--raw=yes", "--procargs=" + c.procargs});
        // An empty process list with status 1 means no dump1090 is running, so selection goes on
        // to remove the module.
        answers[kPs] = {"", 1};
        // The rmmod status alone decides between the OK and ERROR lines.
        answers[kRmmod] = {"", c.rmmod_status};
        std::string out = select();
        // Exactly three commands in this order: the updater check, the process list, then the
        // module removal.
        ASSERT_EQ(commands.size(), 3u);
        EXPECT_NE(commands[0].find("/etc/cron.d/kestrad_updater"), std::string::npos);
        EXPECT_EQ(commands[1], kPs);
        EXPECT_EQ(commands[2], kRmmod);
        for (const auto& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << out;
        // In each row the dump1090 command line ends up with --raw, including the row whose own
        // arguments already hold --net.
        EXPECT_NE(g_sel.receiver_url.find(" --raw"), std::string::npos);
    }
}

TEST_F(SelectionTest, AutomaticUpdatesLine) {
    const std::string line = "17 3 * * * root /usr/lib/qorv/kestrad_updater.sh";
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        fresh();
        args({"--offline=yes", "--receiver=beast"});
        // The first run only learns the exact updater-check command, since answers are keyed by
        // the full text.
        select();  // learn the command
        ASSERT_FALSE(commands.empty());
        std::string egrep = commands[0];
        // Errors of the check are discarded rather than mixed into its output.
        EXPECT_NE(egrep.find("2>/dev/null"), std::string::npos);
        commands.clear();
        // Enabled: the cron line with status 0; disabled: empty output with status 1.
        answers[egrep] = {on ? line : "", on ? 0 : 1};
        std::string out = select();
        EXPECT_NE(out.find(std::string("[main][i]Automatic updates are ") + (on ? "ENABLED\n" : "DISABLED\n")),
                  std::string::npos)
            << out;
    }
}

TEST_F(SelectionTest, CronPatternAgainstRealEgrep) {
    // The pattern itself, run over a file of our own instead of the
    // system's cron file.
    if (::access("/bin/grep", X_OK) != 0 && ::access("/usr/bin/grep", X_OK) != 0) GTEST_SKIP() << "no grep";
    args({"--offline=yes", "--receiver=beast"});
    select();
    ASSERT_FALSE(commands.empty());
    std::string cmd = commands[0];
    const std::string cron = "/etc/cron.d/kestrad_updater";
    // The system cron path is located in the learned command and replaced with a file of the
    // test's own, keeping the pattern itself unchanged.
    size_t at = cmd.find(cron);
    ASSERT_NE(at, std::string::npos);
    struct Case {
        const char* legend;
        const char* line;
        bool match;
    };
    // A line matches only with five schedule fields, user root and the script as the last word:
    // commented lines, four fields, another user or extra arguments do not.
    const Case cases[] = {
        {"five fields", "17 3 * * * root /usr/lib/qorv/kestrad_updater.sh\n", true},
        {"tabs", "0\t*\t*\t*\t1\troot\t/usr/lib/qorv/kestrad_updater.sh\n", true},
        {"commented out", "#17 3 * * * root /usr/lib/qorv/kestrad_updater.sh\n", false},
        {"four fields", "3 * * * root /usr/lib/qorv/kestrad_updater.sh\n", false},
        {"other user", "17 3 * * * pi /usr/lib/qorv/kestrad_updater.sh\n", false},
        {"arguments after the script", "17 3 * * * root /usr/lib/qorv/kestrad_updater.sh --now\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir_.write("cron", c.line);
        std::string mine = cmd;
        mine.replace(at, cron.size(), dir_.file("cron"));
        // The first five characters, the egrep program name, become grep -E.
        mine.replace(0, 5, "grep -E");  // egrep may warn or be missing
        int st = -1;
        std::string out = util::run_shell(mine.c_str(), &st);
        // A match is judged by the script path appearing in grep's output, not by its status.
        EXPECT_EQ(out.find("/usr/lib/qorv/kestrad_updater.sh") != std::string::npos, c.match) << out;
    }
}

TEST_F(SelectionTest, Clamps) {
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        int interval;
        int gt;
    };
    // The sync interval is raised to at least 600 (60 and -900 give 600, 900 stays); gt is raised
    // to at least 30 (10, -5 and empty give 30, 45 stays), defaulting to 600.
    const Case cases[] = {
        {"defaults", {}, 600, 600},
        {"short interval", {"--time-sync-interval=60"}, 600, 600},
        {"longer interval", {"--time-sync-interval=900"}, 900, 600},
        {"negative interval", {"--time-sync-interval=-900"}, 600, 600},
        {"short gt", {"--gt=10"}, 600, 30},
        {"gt kept", {"--gt=45"}, 600, 45},
        {"negative gt", {"--gt=-5"}, 600, 30},
        {"empty gt", {"--gt="}, 600, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        fresh_args(c.args, {"--offline=yes"});
        select();
        EXPECT_EQ(g_settings.time_sync_interval, c.interval);
        EXPECT_EQ(g_settings.gt, c.gt);
    }
}

TEST_F(SelectionTest, SharingKeyAndOnlineState) {
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        int result;
        int online;
    };
    // Online sharing needs a key of at least six characters: five or an empty one fail with -1,
    // while offline mode accepts a short key and stays offline.
    const Case cases[] = {
        {"short key", {"--qorvkey=abcde"}, -1, 0},
        {"empty key given", {"--qorvkey="}, -1, 0},
        {"six characters", {"--qorvkey=abcdef"}, 0, 1},
        {"no key", {}, 0, 1},
        {"offline with a short key", {"--qorvkey=abc", "--offline=yes"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // The web UI is off here so no web start is involved in the result.
        fresh_args(c.args, {"--httpd=no"});
        std::string out = select(c.result);
        EXPECT_EQ(g_sel.online, c.online);
        // The usage example with a sample key is printed only when startup fails.
        EXPECT_EQ(out.find("kestrad --qorvkey=0123456789ABCDEF\n\n") != std::string::npos, c.result != 0) << out;
    }
}

TEST_F(SelectionTest, WebServerConfiguration) {
    args({"--offline=yes"});
    select();
    // Without web options there is one start, on port 8754 on all interfaces, answering from its
    // store rather than serving files.
    ASSERT_EQ(httpd_starts.size(), 1u);
    const httpd_config_t& c = httpd_starts[0];
    EXPECT_EQ(c.port, 8754);
    EXPECT_STREQ(c.bind_address, "0.0.0.0");
    EXPECT_EQ(c.reserved, 0);
    EXPECT_STREQ(c.log_prefix, "[httpd]");
    EXPECT_EQ(c.quiet, 1);
    EXPECT_EQ(c.serve_files, 0);
    EXPECT_EQ(c.use_store, 1);
    EXPECT_STREQ(c.document_root, "");
    EXPECT_EQ(c.handler, &httpd_request_handler);
    EXPECT_EQ(g_sel.out_json, 1);
    EXPECT_EQ(g_sel.docroot_in_use, 0);
    // Before any aircraft the web UI serves empty flights.
    std::string js, json;
    // Both flights files are served from the store before any aircraft data exists.
    ASSERT_TRUE(http_server().content("flights.js", &js));
    ASSERT_TRUE(http_server().content("flights.json", &json));
    EXPECT_EQ(js, "qorv_callback({});");
    EXPECT_EQ(json, "{}");

    struct Case {
        const char* legend;
        std::vector<std::string> args;
        bool started;
        const char* bind;
        int serve_files;
        std::string root;
    };
    // 600 characters, longer than the 512 kept of a document root.
    const std::string long_root(600, 'd');
    const Case cases[] = {
        {"document root", {"--httpd-home=/srv/www"}, true, "0.0.0.0", 1, "/srv/www"},
        {"bare document root flag", {"--httpd-home"}, true, "0.0.0.0", 1, ""},
        {"document root cut", {"--httpd-home=/" + long_root}, true, "0.0.0.0", 1, ("/" + long_root).substr(0, 512)},
        {"bind address of one interface", {"--bind-interface=127.0.0.1"}, true, "127.0.0.1", 0, ""},
        {"longest bind address", {"--bind-interface=255.255.255.254"}, true, "255.255.255.254", 0, ""},
        // inet_addr would turn each of these into 255.255.255.255.
        {"bind address of 23 characters", {"--bind-interface=100.100.100.100.1234567"}, false, "", 0, ""},
        {"bind address too long", {"--bind-interface=100.100.100.100.12345678"}, false, "", 0, ""},
        {"host name as bind address", {"--bind-interface=localhost"}, false, "", 0, ""},
        {"empty bind address", {"--bind-interface="}, false, "", 0, ""},
        {"number out of range", {"--bind-interface=999.1.1.1"}, false, "", 0, ""},
        {"three numbers", {"--bind-interface=10.1.1"}, false, "", 0, ""},
        // Valid addresses, but of no interface.
        {"broadcast address", {"--bind-interface=255.255.255.255"}, false, "", 0, ""},
        {"lowest multicast address", {"--bind-interface=224.0.0.0"}, false, "", 0, ""},
        {"highest multicast address", {"--bind-interface=239.255.255.255"}, false, "", 0, ""},
        {"just below multicast", {"--bind-interface=223.255.255.255"}, true, "223.255.255.255", 0, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.legend);
        fresh_args(k.args, {"--offline=yes"});
        std::string out = select();
        ASSERT_EQ(httpd_starts.size(), k.started ? 1u : 0u) << out;
        EXPECT_EQ(g_sel.httpd_started, k.started);
        if (!k.started) {
            // Every row that expects no start names a bind address first, so the value is the text
            // after the option name.
            const std::string value = k.args[0].substr(std::strlen("--bind-interface="));
            EXPECT_NE(out.find("[e]bind-interface \"" + value + "\" is not an IPv4 address"), std::string::npos)
                << out;
            // With the web UI not started, JSON output is off too.
            EXPECT_EQ(g_sel.out_json, 0);
            continue;
        }
        EXPECT_STREQ(httpd_starts[0].bind_address, k.bind);
        EXPECT_EQ(httpd_starts[0].serve_files, k.serve_files);
        EXPECT_EQ(httpd_starts[0].document_root, k.root);
        // The bare --httpd-home row turns file serving on but leaves the root empty, so no
        // document root counts as in use.
        EXPECT_EQ(g_sel.docroot_in_use, !k.root.empty());
    }
}

// A file saved by an editor of another system still configures the receiver.
TEST_F(SelectionTest, FileWithByteOrderMarkAndCarriageReturns) {
    // A UTF-8 byte order mark and lines ended by a carriage return alone.
    dir_.write("k.ini", "\xEF\xBB\xBFreceiver=\"beast-tcp\"\rhost=\"10.1.1.1:10005\"\rraw=yes\r");
    // The file is loaded straight into the argument store's configuration, and must parse.
    ASSERT_TRUE(read_config(ArgsData::instance()->config, dir_.file("k.ini").c_str()));
    args({"--offline=yes", "--config-file=" + dir_.file("k.ini")});
    std::string out = select();
    EXPECT_EQ(g_sel.reader_kind, 5) << out;
    EXPECT_EQ(g_sel.receiver_url, "tcp://10.1.1.1:10005");
    EXPECT_EQ(g_sel.out_raw, 1);
    // The receiver setting was read from the file, so selection does not warn about a missing
    // receiver.
    EXPECT_EQ(out.find("No receiver configured"), std::string::npos) << out;
}

TEST_F(SelectionTest, GpsSettingsAndMlat) {
    args({"--offline=yes", "--utc-offset=18", "--gps-mode=nmea", "--mlat=yes"});
    select();
    EXPECT_EQ(gps_utc_offset(), 18);
    EXPECT_EQ(g_sel.gps_nmea, 1);
    EXPECT_EQ(g_sel.mlat, 1);
    // With MLAT on, received text messages carry timestamps.
    EXPECT_EQ(g_sel.text_rx_timestamp, 1);

    // The offset is kept in 32 bits: a value beyond is refused, not cut.
    struct Offset {
        const char* text;
        int32_t applied;
        bool refused;
    };
    // Both 32-bit limits are accepted as given; anything beyond is refused and the offset stays at
    // the 0 that SetUp set.
    const Offset offsets[] = {
        {"-18", -18, false},
        {"2147483647", 2147483647, false},
        {"-2147483648", INT32_MIN, false},
        {"2147483648", 0, true},
        {"-2147483649", 0, true},
        {"4294967314", 0, true},  // 2^32 + 18 would have become 18
        {"99999999999999999999999", 0, true},
    };
    for (const auto& o : offsets) {
        SCOPED_TRACE(o.text);
        // No shared arguments: each row's command line is exactly these two options.
        fresh_args({"--offline=yes", std::string("--utc-offset=") + o.text}, {});
        std::string out = select();
        EXPECT_EQ(gps_utc_offset(), o.applied);
        EXPECT_EQ(out.find(std::string("[e]utc-offset ") + o.text + " is outside -2147483648..2147483647") !=
                      std::string::npos,
                  o.refused)
            << out;
    }

    fresh();
    // On a tessal box without an offset setting, NMEA GPS follows the box default, and MLAT off
    // takes the text timestamps with it.
    args({"--offline=yes", "--mlat=no", "--system=tessal"});
    select();
    EXPECT_EQ(gps_utc_offset(), 0);
    EXPECT_EQ(g_sel.gps_nmea, 1);
    EXPECT_EQ(g_sel.mlat, 0);
    EXPECT_EQ(g_sel.text_rx_timestamp, 0);
}

TEST_F(SelectionTest, StatusValues) {
    // Options given and not given, to see what the status entries hold for each.
    args({"--offline=yes", "--receiver=sbs1usb", "--path=/dev/ttyUSB1@921600", "--raw=no", "--windowmode=2"});
    select();
    Monitor* m = Monitor::instance();
    // The monitor is locked while its values are copied; the copy is read after unlocking.
    m->lock();
    std::map<std::string, std::string> v = m->values();
    m->unlock();
    const std::pair<const char*, const char*> expected[] = {
        {"cfg_receiver", "sbs1usb"},
        {"cfg_raw", "no"},
        {"cfg_bs", ""},
        {"cfg_path", "/dev/ttyUSB1@921600"},
        {"cfg_host", ""},
        {"cfg_mpx", ""},
        {"cfg_baudrate", ""},
        {"cfg_windowmode", "2"},
        {"shutdown", "no"},
        {"build_flavour", "generic"},
        {"build_os", "Linux"},
        {"build_timetamp", "Apr 13 2017 11:27:26"},
        {"build_arch", "static_arm"},
        {"build_revision", "T201704131127"},
        {"build_version", "1.0.18-9"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        // Checking the count first keeps operator[] below from inserting a missing key and
        // comparing an empty value.
        ASSERT_EQ(v.count(e.first), 1u);
        EXPECT_EQ(v[e.first], e.second);
    }
}

using SelectionDeathTest = SelectionTest;

// Each case ends the process with status 255, so each runs inside EXPECT_EXIT's child process and
// leaves this one running.
TEST_F(SelectionDeathTest, FatalSettingsEndTheProcess) {
    struct Case {
        const char* legend;
        std::vector<std::string> args;
        const char* ps;  // the process list; null: no dump1090 runs
        int httpd_result;
        const char* message;
    };
    const Case cases[] = {
        {"bare receiver flag", {"--receiver"}, nullptr, 2, "\\[e\\]Unsupported system\\?\n"},
        {"dump1090 already running", {"--receiver=dvbt"}, "root 42 0.0 0.1 /usr/bin/dump1090", 2,
         "\\[e\\]There seems to be at least one instance of dump1090 running:\n"
         "\\[e\\]root 42 .* /usr/bin/dump1090\n"
         "\\[e\\]Please change receiver type to avr-tcp or kill the dump1090 process!\n"
         "\\[e\\]More information available in the manual\n"},
        {"two of them, one named with a terminal escape and a forged line: a line each, as text",
         {"--receiver=dvbt"},
         "root 42 0.0 0.1 /usr/bin/dump1090\n"
         "pi 43 0.0 0.1 \x1b]0;x\x07\x1b[2J\r[main][i]Terminated successfully dump1090\n",
         2,
         "\\[e\\]There seems to be at least one instance of dump1090 running:\n"
         "\\[e\\]root 42 .* /usr/bin/dump1090\n"
         "\\[e\\]pi 43 0.0 0.1 \\?\\]0;x\\?\\?\\[2J\\?\\[main\\]\\[i\\]Terminated successfully dump1090\n"
         "\\[e\\]Please change receiver type to avr-tcp or kill the dump1090 process!\n"},
        {"web UI threads not created", {}, nullptr, -1, "\\[httpd\\]\\[e\\]Could not create main httpd thread: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        fresh_args(c.args, {"--offline=yes"});
        // Without a list the process check gets the default answer: empty output with status 1.
        if (c.ps != nullptr) answers[kPs] = {c.ps, 0};
        httpd_result = c.httpd_result;
        EXPECT_EXIT(
            {
                ::dup2(2, 1);  // the messages go to standard output
                setup_receiver();
            },
            ::testing::ExitedWithCode(255), c.message);
    }
}

TEST(SelectionRealCommand, PgrepFindsNothingForAnUnusedName) {
    if (::access("/usr/bin/pgrep", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/pgrep";
    // The wrapper shell execs the lone command, so pgrep never sees a
    // shell whose command line holds the name.
    // The name is this run's own: another run of this test at the same
    // moment would otherwise find this one's pgrep.
    int st = -1;
    // The pid in the name keeps concurrent runs of this test from matching each other's pgrep.
    const std::string cmd = "/usr/bin/pgrep -f kestrad-no-such-process-" + std::to_string(::getpid()) + "-x";
    std::string out = util::shell_output(cmd.c_str(), &st);
    EXPECT_EQ(out, "");
    // pgrep reports a nonzero status when nothing matches.
    EXPECT_NE(st, 0);
}

TEST(SelectionHostText, DottedAndUnresolved) {
    char out[25];
    // Filled with 'x' so that a missing terminator after the address would show in the comparison.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(host_to_text("192.168.0.1", out), 0);
    EXPECT_STREQ(out, "192.168.0.1");
    // A name that must never reach the shell is not resolved.
    util::set_command_runner([](const char*, int* status) {
        *status = 1;
        return std::string();
    });
    set_dns_ping_mode(1);
    // The semicolon makes the name unfit for a shell, and the conversion fails with -1.
    EXPECT_EQ(host_to_text("bad name;", out), -1);
    // DNS mode and the runner are process-wide, so both are restored for later tests.
    set_dns_ping_mode(0);
    util::set_command_runner(nullptr);
}

TEST(TestPorts, Parse) {
    struct Case {
        const char* text;
        bool ok;
        test_ports_t want;
    };
    // Up to four comma-separated ports, web, raw, bs, BaseStation; an empty field gives 0, but a
    // written 0, 65536, a sign, a fifth field, trailing text or a space fails.
    const Case cases[] = {
        {"18754,31334,31003,21072", true, {18754, 31334, 31003, 21072}},
        {"18754", true, {18754, 0, 0, 0}},
        {",,31003", true, {0, 0, 31003, 0}},
        {"", true, {}},
        {"65535,1", true, {65535, 1, 0, 0}},
        {"65536", false, {}},
        {"0,1", false, {}},
        {"-1", false, {}},
        {"1,2,3,4,5", false, {}},
        {"12x", false, {}},
        {"1 ,2", false, {}},
        {"99999999999999999999", false, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // Filled with 7 so a failed parse can be seen to leave every field unwritten.
        test_ports_t t{7, 7, 7, 7};
        ASSERT_EQ(parse_test_ports(k.text, &t), k.ok);
        const test_ports_t want = k.ok ? k.want : test_ports_t{7, 7, 7, 7};
        EXPECT_EQ(t.web, want.web);
        EXPECT_EQ(t.raw, want.raw);
        EXPECT_EQ(t.bs, want.bs);
        EXPECT_EQ(t.basestation, want.basestation);
    }
}

TEST_F(SelectionTest, TestPortsMoveWebUiAndOutputs) {
    struct Case {
        const char* legend;
        const char* env;  // null: unset
        std::vector<std::string> args;
        int web, raw, bs, basestation;
        const char* line;  // the line naming the moved ports, or none
    };
    const Case cases[] = {
        {"unset", nullptr, {"--receiver=beast-tcp", "--raw=yes", "--mpx=yes"}, 8754, 30334, 30003, 20072, nullptr},
        {"all four", "18754,31334,31003,21072", {"--receiver=beast-tcp", "--raw=yes"}, 18754, 31334, 31003, 21072,
         "[w]KESTRAD_TEST_PORTS moves the listening ports: web 18754, raw 31334, bs 31003, BaseStation 21072\n"},
        {"web only", "18754", {"--receiver=beast-tcp"}, 18754, 30334, 30003, 20072,
         "[w]KESTRAD_TEST_PORTS moves the listening ports: web 18754\n"},
        {"box outputs", ",31334,31003", {"--system=rcd", "--bs=yes", "--httpd=yes"}, 8754, 31334, 31003, 20072,
         "[w]KESTRAD_TEST_PORTS moves the listening ports: raw 31334, bs 31003\n"},
        {"malformed is ignored", "18754,x", {"--receiver=beast-tcp"}, 8754, 30334, 30003, 20072, nullptr},
        {"empty fields move nothing", ",,", {"--receiver=beast-tcp"}, 8754, 30334, 30003, 20072, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.legend);
        fresh();
        // Set or unset before selection, which reads the variable while choosing ports.
        if (k.env)
            ::setenv(kTestPortsVariable, k.env, 1);
        else
            ::unsetenv(kTestPortsVariable);
        std::vector<std::string> a = k.args;
        a.push_back("--offline=yes");
        args(a);
        std::string out = select();
        ::unsetenv(kTestPortsVariable);
        ASSERT_EQ(httpd_starts.size(), 1u) << out;
        EXPECT_EQ(httpd_starts[0].port, k.web);
        EXPECT_EQ(g_settings.raw_server.port, k.raw);
        EXPECT_EQ(g_settings.bs_server.port, k.bs);
        EXPECT_EQ(g_settings.basestation_port, k.basestation);
        // Only the malformed value is reported as ignored; ",," parses but moves nothing, so no
        // line names moved ports.
        EXPECT_EQ(out.find("KESTRAD_TEST_PORTS ignored") != std::string::npos, std::string(k.legend).find("malformed") == 0)
            << out;
        if (k.line)
            EXPECT_NE(out.find(k.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("moves the listening ports"), std::string::npos) << out;
    }
}
