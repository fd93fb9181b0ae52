// The program with log capture: time-stamped lines in a rotating log, the
// termination lines included, and the status file beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "support/test_support.h"

using testing_support::Child;
using testing_support::TempDir;

TEST(ProcessLog, OfflineRunLogsAndPublishes) {
    TempDir dir;
    // Seeds the first rotated slot with known text, so the last check can tell whether starting
    // with --log-rotate=1 moved or overwrote it.
    dir.write("kestrad.1.log", "yesterday\n");
    Child c({KESTRAD_BIN, "--offline=yes", "--config-file=" + dir.file("k.ini"),
             "--monitor-file=" + dir.file("status.txt"), "--log-base=" + dir.file("kestrad"), "--log-rotate=1",
             "--quiet"});
    // The first publication of the status file marks the supervision loop as running; if it has
    // not appeared within 30 seconds the child's console output is shown with the failure.
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return dir.read("status.txt").find("time_update_utc=") != std::string::npos; },
        std::chrono::milliseconds(30000)))
        << c.output();
    std::string status = dir.read("status.txt");
    for (const char* key : {"time_update_utc_s=", "time_update_utc=", "msg_ring_length=0\n", "msg_ring_full=0\n",
                            "offline-mode=yes\n"})
        EXPECT_NE(status.find(key), std::string::npos) << key << "\n" << status;

    c.signal(SIGTERM);
    int st = c.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);

    std::string log = dir.read("kestrad.log");
    const char* expected[] = {"[main][i]QORV Feeder/Decoder\n", "[main][i]DNS mode: PING\n",
                              "[main][i]Terminating on user request\n", "[main][i]Terminating worker threads\n",
                              "[main][i]Terminated successfully\n"};
    // Offset into the log where the search for the next expected line starts, so the lines must
    // appear in the listed order and not merely somewhere.
    size_t at = 0;
    for (const char* line : expected) {
        // Brackets and the slash in the expected text get a backslash ($& is the whole match), so
        // "[main][i]" is matched literally; the prefix requires a "YYYY-MM-DD HH:MM:SS | " stamp
        // directly before it.
        std::regex stamped("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\| " +
                           std::regex_replace(std::string(line), std::regex("[\\[\\]/]"), "\\$&"));
        std::smatch m;
        std::string rest = log.substr(at);
        ASSERT_TRUE(std::regex_search(rest, m, stamped)) << line << "\n" << log;
        // The match position is relative to rest, so adding it to at gives the absolute offset
        // just past this line in the full log.
        at += static_cast<size_t>(m.position(0) + m.length(0));
    }
    // Quiet: after capture began nothing reached the console.
    EXPECT_EQ(c.output().find("[main][i]Terminated successfully"), std::string::npos) << c.output();
    EXPECT_EQ(dir.read("kestrad.1.log"), "yesterday\n");  // today's log: nothing rotated
}
