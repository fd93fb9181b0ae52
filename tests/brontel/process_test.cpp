/*
 * Tests the process helpers and the statistics report. Each test that changes credentials or the
 * signal mask runs in a forked child, which reports success or the failing check as its exit code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "util/process.h"
#include "util/stat.h"

namespace {

// Runs `fn` in a forked child; its exit status is the result. The child
// may change its own credentials without touching the test process.
template <typename F>
int in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit passes its code through. A child killed by a signal gives 100 plus the signal
    // number, so it cannot be mistaken for a check's code 1 to 4.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(BrontelProcess, DropPrivilegesOnlyForTheSuperUser) {
    int rc = in_child([] {
        LogCapture cap;
        bool root = geteuid() == 0;
        int r = UTIL_dropPrivileges();
        // Without root the call must do nothing: it returns 0 and logs nothing.
        if (!root) return r == 0 && cap.all().empty() ? 0 : 1;
        // As root the call must return 1 and leave neither the user nor the group id at 0, with
        // /tmp as the working directory.
        if (r != 1 || getuid() == 0 || getgid() == 0) return 2;
        char cwd[64];
        if (!getcwd(cwd, sizeof cwd) || strcmp(cwd, "/tmp") != 0) return 3;
        std::string want = "[INFO] [UTIL] Dropping privileges to uid " + std::to_string(getuid()) +
                           " and gid " + std::to_string(getgid()) + "\n";
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the expected line.
        return cap.out().rfind(want, 0) == 0 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

TEST(BrontelProcess, WaitForSignalTakesAPendingSigint) {
    int rc = in_child([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        // Blocking SIGINT before raising it keeps the signal pending, so the wait returns at once
        // instead of the default handler ending the child.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        raise(SIGINT);  // stays pending until taken
        LogCapture cap;
        UTIL_waitForSignal();
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        // After the wait, SIGINT must still be in the blocked set, as it was before the call.
        if (!sigismember(&now, SIGINT)) return 1;  // mask restored as it was
        return cap.out() == "[INFO] [UTIL] Caught SIGINT, cleaning up\n" ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(BrontelStat, ReportSections) {
    stat_input_t in{};
    in.startedText = "Sat Dec 12 10:00:00 2026\n";
    // 90061 = 86400 + 3600 + 60 + 1 seconds.
    in.elapsed = 90061;  // 1d 01:01:01
    // All ten counted frames fall in one type, so that type is reported at 100.00%.
    in.filter.perType[2] = 10;
    in.filter.perDf[17] = 10;
    in.filter.unsynced = 3;
    in.buf.discardedRun = 2;
    in.net.online = 1;
    std::string r = STAT_format(in);
    for (const char* want :
         {"Statistics\n - started on Sat Dec 12 10:00:00 2026\n",
          " - running since   1d, 01h:01m:01s\n", " Receiver\n", "Mode-S Long (100.00%",
          " -                           3 unsynchronized frames\n", " Buffer\n",
          " -                             currently in overload\n", " Network\n",
          " -                             currently online\n"}) {
        SCOPED_TRACE(want);
        EXPECT_NE(r.find(want), std::string::npos) << r;
    }
}

}  // namespace

namespace {

TEST(BrontelRandomIndex, StaysInRangeAndCoversIt) {
    // A fixed seed makes the drawn sequence repeatable across runs.
    srand(7);
    EXPECT_EQ(UTIL_randomIndex(1), 0u);
    for (unsigned n : {2u, 3u, 10u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<unsigned> seen(n, 0);
        // Each n is drawn 50 times per possible value; every value must be in range, and for n up
        // to 10 each value must appear at least once.
        for (unsigned i = 0; i < 50 * n; ++i) {
            unsigned v = UTIL_randomIndex(n);
            ASSERT_LT(v, n);
            ++seen[v];
        }
        if (n <= 10) {
            for (unsigned c : seen) EXPECT_GT(c, 0u);
        }
    }
}

}  // namespace
