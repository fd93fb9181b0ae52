// The program as a child process: console modes, the supervision loop and
// signals, with a temporary configuration and status file.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

std::vector<std::string> offline_args(const TempDir& dir) {
    // The web UI's fixed port is not for tests.
    return {KESTRAD_BIN, "--offline=yes", "--httpd=no", "--config-file=" + dir.file("k.ini"),
            "--monitor-file=" + dir.file("status.txt")};
}

// The status file is first written by the supervision loop's publication,
// after its fourth pass: from then on the signal handlers are in place.
bool supervising(const TempDir& dir) {
    return testing_support::wait_until(
        [&] { return dir.read("status.txt").find("time_update_utc=") != std::string::npos; },
        std::chrono::milliseconds(30000));
}

}  // namespace

TEST(Process, VersionAlone) {
    Child c({KESTRAD_BIN, "--version"});
    int st = c.wait_exit();
    EXPECT_EQ(exit_code(st), 0);
    std::string out = c.output();
    EXPECT_NE(out.find("1.0.18-9\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("[main][i]"), std::string::npos) << out;  // nothing after the banner
}

TEST(Process, VersionAfterOtherArguments) {
    TempDir dir;
    Child c({KESTRAD_BIN, "--quiet", "--version", "--config-file=" + dir.file("k.ini"),
             "--monitor-file=" + dir.file("status.txt")});
    EXPECT_EQ(exit_code(c.wait_exit()), 0);
    std::string out = c.output();
    EXPECT_NE(out.find("[main][i]DNS mode: PING\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[main][i]Version: 1.0.18-9/generic\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n1.0.18-9\n"), std::string::npos) << out;
}

TEST(Process, UsageWithoutKey) {
    TempDir dir;
    Child c({KESTRAD_BIN, "--config-file=" + dir.file("k.ini"), "--monitor-file=" + dir.file("status.txt")});
    EXPECT_EQ(exit_code(c.wait_exit()), 0);
    std::string out = c.output();
    EXPECT_NE(out.find("\nQORV Feeder/Decoder usage:\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" --signup                  | Sign up and configure\n"), std::string::npos) << out;
    EXPECT_NE(out.find("libcommon read_config failed - " + dir.file("k.ini")), std::string::npos) << out;
}

TEST(Process, HelpFlagWinsOverOffline) {
    TempDir dir;
    auto args = offline_args(dir);
    args.push_back("--help");
    Child c(args);
    EXPECT_EQ(exit_code(c.wait_exit()), 0);
    EXPECT_NE(c.output().find("QORV Feeder/Decoder usage:"), std::string::npos);
}

TEST(Process, KeyTooShortFailsStartup) {
    TempDir dir;
    dir.write("k.ini", "qorvkey=\"abc\"\n");
    Child c({KESTRAD_BIN, "--config-file=" + dir.file("k.ini"), "--monitor-file=" + dir.file("status.txt")});
    EXPECT_EQ(exit_code(c.wait_exit()), 255);
    EXPECT_NE(c.output().find("kestrad --qorvkey=0123456789ABCDEF\n"), std::string::npos);
}

TEST(Process, TerminateStopsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        Child c(offline_args(dir));
        ASSERT_TRUE(supervising(dir)) << c.output();
        std::string status = dir.read("status.txt");
        EXPECT_NE(status.find("offline-mode=yes\n"), std::string::npos) << status;
        EXPECT_NE(status.find("msg_ring_full=0\n"), std::string::npos) << status;
        EXPECT_NE(status.find("build_version=1.0.18-9\n"), std::string::npos) << status;
        EXPECT_NE(status.find("shutdown=no\n"), std::string::npos) << status;
        c.signal(sig);
        EXPECT_EQ(exit_code(c.wait_exit()), 0);
        std::string out = c.output();
        size_t a = out.find("[main][i]Terminating on user request\n");
        size_t b = out.find("[main][i]Terminating worker threads\n");
        size_t e = out.find("[main][i]Terminated successfully\n");
        EXPECT_NE(a, std::string::npos) << out;
        EXPECT_NE(b, std::string::npos) << out;
        EXPECT_NE(e, std::string::npos) << out;
        EXPECT_LT(b, e);
    }
}

// Relative names resolve against the working directory: the configuration
// file named on the command line, and the pid file named in it.
TEST(Process, PidFileAndRelativeConfig) {
    TempDir dir;
    dir.write("k.ini", "offline=yes\nhttpd=no\nwrite-pid=\"k.pid\"\n");
    // Offline on the command line as well: only there does it keep the
    // clock's synchronisation from asking NTP servers. The shell moves into
    // the directory and hands its process over to the program.
    const std::string emulator = KESTRAD_TEST_EMULATOR;
    const std::string command = "cd '" + dir.path() + "' && exec " + (emulator.empty() ? "" : emulator + " ") +
                                KESTRAD_BIN + " --offline=yes --config-file=k.ini --monitor-file=" +
                                dir.file("status.txt");
    Child c({"/bin/sh", "-c", command}, false);
    ASSERT_TRUE(supervising(dir)) << c.output();
    EXPECT_EQ(dir.read("k.pid"), std::to_string(c.pid())) << "the pid file, named relatively in the file "
                                                                   "named relatively on the command line";
    c.signal(SIGTERM);
    EXPECT_EQ(exit_code(c.wait_exit()), 0);
}

// The console modes with standard input at its end: the dialogue ends at
// its first question and the configuration file is left byte for byte.
TEST(Process, SignupWithoutInputChangesNothing) {
    for (const char* mode : {"--signup", "--reconfigure"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string before = "receiver=\"avr\"\r\n# by hand\r\nqorvkey=\"0011223344556677\"\r\n";
        dir.write("k.ini", before);
        Child c({KESTRAD_BIN, mode, "--dns-mode=ping", "--signup-host=127.0.0.1:9",
                 "--config-file=" + dir.file("k.ini"), "--monitor-file=" + dir.file("status.txt")});
        EXPECT_EQ(exit_code(c.wait_exit()), 254);
        std::string out = c.output();
        EXPECT_NE(out.find("Welcome to the QORV Decoder/Feeder sign up wizard!\n"), std::string::npos) << out;
        EXPECT_NE(out.find("$:\nRegistration aborted on request!\n"), std::string::npos) << out;
        EXPECT_EQ(dir.read("k.ini"), before);
    }
}

// A program that cannot bind a port it was handed serves nothing a test
// could wait for: the test's wait for it ends at once and fails with the
// program's line, and so does every later wait.
TEST(Process, WaitsEndAtOnceWhenTheProgramCannotBindItsPort) {
    TempDir dir;
    uint16_t taken = 0, receiver = 0;
    const int holder = testing_support::listen_loopback(&taken);
    const int source = testing_support::listen_loopback(&receiver);  // a receiver that sends nothing
    const testing_support::ProgramPorts ports;
    ASSERT_GE(holder, 0);
    ASSERT_GE(source, 0);
    ASSERT_TRUE(ports.ok());
    const std::string moved = std::to_string(taken) + "," + std::to_string(ports.raw.port()) + "," +
                              std::to_string(ports.bs.port()) + "," + std::to_string(ports.basestation.port());
    ::setenv("KESTRAD_TEST_PORTS", moved.c_str(), 1);
    Child k({KESTRAD_BIN, "--offline=yes", "--config-file=" + dir.file("k.ini"),
             "--monitor-file=" + dir.file("status.txt"), "--receiver=beast-tcp",
             "--host=127.0.0.1:" + std::to_string(receiver), "--httpd=yes", "--bs=no", "--bind-interface=127.0.0.1"});
    ::unsetenv("KESTRAD_TEST_PORTS");

    const std::chrono::milliseconds never(300000);
    const auto begun = std::chrono::steady_clock::now();
    bool held = true;
    EXPECT_NONFATAL_FAILURE(held = k.wait_until([] { return false; }, never),
                            "[httpd][e]bind function failed, errno: 98");
    EXPECT_FALSE(held);
    EXPECT_FALSE(k.wait_output("[main][i]Terminated", never));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, never / 2) << k.output();
    // The child is killed at the end: it may not have its signal handlers
    // in place yet, so a SIGTERM could not end it cleanly.
    ::close(holder);
    ::close(source);
}
