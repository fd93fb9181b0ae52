// The MLAT object of the feed configuration, the hardware address and the
// command-line "offline" flag the clock and the GPS-only thread share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/json_reader.h"
#include "service/feed.h"
#include "service/mlat.h"
#include "service/program_clock.h"
#include "support/command_line.h"
#include "support/test_support.h"

namespace {

// Every test starts from a reset MLAT configuration and hooks, a non-mobile feed, a bare command
// line and an empty configuration map. TearDown puts the same state back, so neither a table row
// nor a later test inherits a value set here.
class MlatConfig : public ::testing::Test {
protected:
    void SetUp() override {
        mlat_config_reset();
        reset_mlat_hooks();
        // The hook points the hardware-address read at a file in the temporary directory, so each
        // test decides what mlat_read_hwaddr finds.
        mlat_hooks().mac_file = dir_.file("address");
        feed_set_mobile(0);
        cmdline_.set({"kestrad"});
        // The configuration map is cleared because the last test checks that a value in it must
        // not change offline_argument.
        libcommon_impl::ArgsData::instance()->config.clear();
    }
    void TearDown() override {
        mlat_config_reset();
        reset_mlat_hooks();
        feed_set_mobile(0);
        libcommon_impl::ArgsData::instance()->reset();
    }
    // Applies the "mlat" member of `doc` (a missing one as the reader gives it).
    void apply(const std::string& doc) {
        cjson j;
        // A parse failure fails the test and returns from apply before mlat_apply_config runs, so
        // a broken row document never reaches the code under test.
        ASSERT_EQ(j.parse(doc.c_str()), 1) << doc;
        // node("mlat") is passed even when the member is missing; the "no mlat object" row expects
        // that case to mark the configuration received but disabled.
        mlat_apply_config(j.node("mlat"));
    }

    testing_support::TempDir dir_;
    testing_support::CommandLine cmdline_;
};

}  // namespace

TEST_F(MlatConfig, TheObjectApplied) {
    // The address file is written once for all rows: enabled rows expect it copied into hwaddr,
    // and disabled ones expect an empty hwaddr.
    dir_.write("address", "02:42:ac:11:00:02\n");
    struct row_t {
        const char* legend;
        std::string doc;
        bool mobile;
        bool enabled;
        std::string host, mode, alias;
        int port, reduce;
    };
    // Both text fields overflow with 200 characters: the row expects host cut to 127 characters,
    // alias cut to 31, and "tcpx" cut to "tcp".
    const std::string long_text(200, 'x');
    // reduce-flow is read with a base prefix and only its low four bits are kept: 0x13 (19) gives
    // 3, 017 (15) gives 15 and 21 gives 5. A port of 70000 does not fit 16 bits and reads as 0.
    // Only "1" or 1 enables, so "2" does not. A mobile station stays disabled even with
    // "enabled":"1", and every disabled row expects the default host, port, "udp" and "ML".
    for (const row_t& r : std::vector<row_t>{
             {"every key", R"({"mlat":{"enabled":"1","server":"mlat.example","server-port":"31090","mode":"tcp",)"
                           R"("alias":"EDDF7","reduce-flow":"2"}})",
              false, true, "mlat.example", "tcp", "EDDF7", 31090, 2},
             {"numbers as numbers", R"({"mlat":{"enabled":1,"server":"h","server-port":19788,"reduce-flow":0}})",
              false, true, "h", "", "", 19788, 0},
             {"no server-port", R"({"mlat":{"enabled":"1","server":"h"}})", false, true, "h", "", "", 0, 0},
             {"reduce-flow hexadecimal, low bits", R"({"mlat":{"enabled":"1","reduce-flow":"0x13"}})", false, true, "", "",
              "", 0, 3},
             {"reduce-flow octal", R"({"mlat":{"enabled":"1","reduce-flow":"017"}})", false, true, "", "", "", 0, 15},
             {"reduce-flow 21", R"({"mlat":{"enabled":"1","reduce-flow":"21"}})", false, true, "", "", "", 0, 5},
             {"port beyond 16 bits", R"({"mlat":{"enabled":"1","server-port":"70000"}})", false, true, "", "", "", 0, 0},
             {"texts cut to their fields", R"({"mlat":{"enabled":"1","server":")" + long_text + R"(","mode":"tcpx","alias":")" +
                                                long_text + R"("}})",
              false, true, std::string(127, 'x'), "tcp", std::string(31, 'x'), 0, 0},
             {"enabled 0", R"({"mlat":{"enabled":"0","server":"h","server-port":"1"}})", false, false, kMlatDefaultHost,
              "udp", "ML", kMlatDefaultPort, 0},
             {"enabled 2", R"({"mlat":{"enabled":"2","server":"h"}})", false, false, kMlatDefaultHost, "udp", "ML",
              kMlatDefaultPort, 0},
             {"no mlat object", R"({"feed":{}})", false, false, kMlatDefaultHost, "udp", "ML", kMlatDefaultPort, 0},
             {"mobile station", R"({"mlat":{"enabled":"1","server":"h"}})", true, false, kMlatDefaultHost, "udp", "ML",
              kMlatDefaultPort, 0},
         }) {
        SCOPED_TRACE(r.legend);
        // Resetting before each row sets received back to 0, so the check below shows that this
        // apply set it.
        mlat_config_reset();
        // The mobile flag must be set before the apply, because the apply reads it to decide the
        // enabled state.
        feed_set_mobile(r.mobile ? 1 : 0);
        EXPECT_EQ(mlat_config().received, 0);
        apply(r.doc);
        const mlat_config_t c = mlat_config();
        EXPECT_EQ(c.received, 1);
        EXPECT_EQ(c.enabled, r.enabled ? 1 : 0);
        EXPECT_EQ(c.host, r.host);
        EXPECT_EQ(c.mode, r.mode);
        EXPECT_EQ(c.alias, r.alias);
        EXPECT_EQ(c.port, r.port);
        EXPECT_EQ(c.reduce_flow, r.reduce);
        // The accessor must agree with the stored field, since the data path reads reduce-flow
        // through it.
        EXPECT_EQ(mlat_reduce_flow(), r.reduce);
        EXPECT_EQ(std::string(c.hwaddr), r.enabled ? "02:42:ac:11:00:02" : "");
    }
    mlat_config_reset();
    // A null node, not only a missing member, still counts as received and leaves MLAT disabled.
    mlat_apply_config(nullptr);
    EXPECT_EQ(mlat_config().received, 1);
    EXPECT_EQ(mlat_config().enabled, 0);
}

TEST_F(MlatConfig, ADisabledObjectKeepsThePreviousServer) {
    // The first object enables MLAT with server a.example and reduce-flow 4. The disabled one that
    // follows changes only enabled, leaving host and reduce-flow as they were.
    apply(R"({"mlat":{"enabled":"1","server":"a.example","server-port":"1","reduce-flow":"4"}})");
    apply(R"({"mlat":{"enabled":"0","server":"b.example","server-port":"2"}})");
    EXPECT_EQ(mlat_config().enabled, 0);
    EXPECT_STREQ(mlat_config().host, "a.example");
    EXPECT_EQ(mlat_reduce_flow(), 4);
}

TEST_F(MlatConfig, HardwareAddress) {
    struct row_t {
        const char* legend;
        std::vector<std::string> args;
        const char* file;  // null: no file
        std::string want;
    };
    // A file gives the address only if it holds at least 17 characters. A shorter file or none
    // gives all zeros, and --hwaddr wins over the file but is cut to 17 characters.
    for (const row_t& r : std::vector<row_t>{
             {"from the file", {}, "02:42:ac:11:00:02\n", "02:42:ac:11:00:02"},
             {"exactly 17 bytes", {}, "aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
             {"a short file", {}, "02:42:ac:11\n", "00:00:00:00:00:00"},
             {"no file", {}, nullptr, "00:00:00:00:00:00"},
             {"hwaddr wins", {"--hwaddr=de:ad:be:ef:00:01"}, "02:42:ac:11:00:02\n", "de:ad:be:ef:00:01"},
             {"hwaddr cut to 17", {"--hwaddr=de:ad:be:ef:00:01:99:99"}, nullptr, "de:ad:be:ef:00:01"},
         }) {
        SCOPED_TRACE(r.legend);
        std::vector<std::string> argv{"kestrad"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        cmdline_.set(argv);
        // Rows without a file read a name that is never written, so an earlier row's file cannot
        // leak in.
        mlat_hooks().mac_file = r.file ? dir_.file("address") : dir_.file("absent");
        if (r.file) dir_.write("address", r.file);
        // There are 17 characters plus a terminator. Filling with 'z' makes a missing terminator
        // or a partly written address show in the comparison.
        char out[18];
        std::memset(out, 'z', sizeof out);
        mlat_read_hwaddr(out);
        EXPECT_EQ(std::string(out), r.want);
    }
}

// The clock's offline way and the GPS-only thread's receiver position both
// ask this: the command line alone, with or without a value.
TEST_F(MlatConfig, OfflineOnTheCommandLine) {
    struct row_t {
        std::vector<std::string> args;
        bool offline;
    };
    // Only "--offline", either alone or with "=value", counts, whatever the value: "=no" and an
    // empty value still mean offline. A longer name, a single dash or a bare word do not count.
    for (const row_t& r : std::vector<row_t>{
             {{"--offline"}, true},
             {{"--offline=yes"}, true},
             {{"--offline=no"}, true},
             {{"--qorvkey=K", "--offline="}, true},
             {{"--offlinex=yes"}, false},
             {{"-offline"}, false},
             {{"offline"}, false},
             {{}, false},
         }) {
        std::string legend;
        for (const auto& a : r.args) legend += a + " ";
        SCOPED_TRACE(legend);
        std::vector<std::string> argv{"kestrad"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        cmdline_.set(argv);
        EXPECT_EQ(offline_argument(), r.offline);
    }
    cmdline_.set({"kestrad"});
    // Setting "offline" in the configuration map shows that only the command line is consulted.
    libcommon_impl::ArgsData::instance()->config["offline"] = "yes";
    EXPECT_FALSE(offline_argument()) << "the configuration file does not count";
}
