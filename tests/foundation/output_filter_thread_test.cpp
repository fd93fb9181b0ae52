// Log capture redirects the process's own standard streams, so every case
// runs in a forked child whose console descriptors point at files.
#include "foundation/output_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/util.h"
#include "support/planted.h"
#include "support/test_support.h"

using testing_support::Planted;
using testing_support::TempDir;
using testing_support::Victim;

namespace {

struct child_result_t {
    int status = -1;
    std::string out;  // console descriptor 1
    std::string err;  // console descriptor 2
};

// Runs `body` in a child that ends through exit(), so the exit handlers run
// as in the program. The body's result is the exit status.
child_result_t in_child(const TempDir& dir, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(dir.file("console.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(dir.file("console.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0) _exit(100);
        dup2(o, 1);
        dup2(e, 2);
        close(o);
        close(e);
        std::exit(body());
    }
    child_result_t r;
    if (pid < 0) return r;
    bool done = testing_support::wait_until([&] { return waitpid(pid, &r.status, WNOHANG) == pid; },
                                            std::chrono::milliseconds(10000));
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &r.status, 0);
        r.status = -1;
    }
    r.out = dir.read("console.out");
    r.err = dir.read("console.err");
    return r;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

const std::regex kStamped("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\| (.*\n?)");
const std::regex kStampedMs("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| (.*\n?)");

// The captured texts of time-stamped lines, in order; "!" for a line that
// lacks the stamp.
std::vector<std::string> payloads(const std::string& text, const std::regex& re = kStamped) {
    std::vector<std::string> v;
    for (const auto& l : testing_support::text_lines(text)) {
        std::smatch m;
        v.push_back(std::regex_match(l, m, re) ? m[1].str() : "!" + l);
    }
    return v;
}

void age(const std::string& path, int days) {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= days * 86400;
    tv[1] = tv[0];
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

}  // namespace

TEST(OutputFilter, StampsEveryWriterOfTheStandardStreams) {
    TempDir dir;
    std::string base = dir.file("kestrad");
    auto r = in_child(dir, [&] {
        if (!OutputFilter::instance()->start(false, true, base.c_str(), 1)) return 2;
        std::printf("[main][i]Reader thread started\n");
        std::fprintf(stderr, "[reader][e]Could not connect to %s\n", "host");
        errno = ENOENT;
        std::perror("open");
        std::puts("puts line");
        return 0;
    });
    ASSERT_EQ(exit_code(r.status), 0) << r.err;
    std::vector<std::string> expect = {"[main][i]Reader thread started\n", "[reader][e]Could not connect to host\n",
                                       "open: No such file or directory\n", "puts line\n"};
    EXPECT_EQ(payloads(dir.read("kestrad.log")), expect);
    EXPECT_EQ(payloads(r.out), expect);  // the console copy, standard error included
    EXPECT_EQ(r.err, "");
}

// Whatever prints it, no escape sequence, bell or stray line break reaches
// the log file or the console; the line's own text and end stay.
TEST(OutputFilter, ControlCharactersNeverReachTheLogOrTheConsole) {
    TempDir dir;
    std::string base = dir.file("kestrad");
    auto r = in_child(dir, [&] {
        if (!OutputFilter::instance()->start(false, true, base.c_str(), 1)) return 2;
        std::printf("[feed][i]New version is available: 1.2\x1b]0;owned\x07\x1b[2J\n");
        std::fprintf(stderr, "[e]HTTP Response: [\x07\xC2\x9B" "31m]\n");
        std::printf("[feed][i]x\r[main][i]Terminated successfully\n");
        std::printf("A,4840D6,\tZ\xC3\xBCrich,\r\n");
        return 0;
    });
    ASSERT_EQ(exit_code(r.status), 0) << r.err;
    const std::string expect =
        "|[feed][i]New version is available: 1.2?]0;owned??[2J\n"
        "|[e]HTTP Response: [??31m]\n"
        "|[feed][i]x?[main][i]Terminated successfully\n"
        "|A,4840D6,\tZ\xC3\xBCrich,\r\n";
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\| ");
    EXPECT_EQ(std::regex_replace(dir.read("kestrad.log"), stamp, "|"), expect);
    EXPECT_EQ(std::regex_replace(r.out, stamp, "|"), expect);
    EXPECT_EQ(r.err, "");
}

TEST(OutputFilter, ModeZeroQuietAndMilliseconds) {
    struct Case {
        const char* legend;
        bool show_ms, echo;
        const char* base;
        int mode;
    };
    const Case cases[] = {
        {"mode 0: console only", false, true, "kestrad", 0},
        {"negative mode", false, true, "kestrad", -1},
        {"no base name", false, true, nullptr, 2},
        {"quiet and mode 0: silent", false, false, "kestrad", 0},
        {"milliseconds", true, true, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        TempDir dir;
        std::string base = c.base ? dir.file(c.base) : std::string();
        auto r = in_child(dir, [&] {
            int ok = OutputFilter::instance()->start(c.show_ms, c.echo, c.base ? base.c_str() : nullptr, c.mode);
            std::printf("hello\n");
            return ok ? 0 : 2;
        });
        EXPECT_EQ(exit_code(r.status), 0);
        if (c.echo)
            EXPECT_EQ(payloads(r.out, c.show_ms ? kStampedMs : kStamped), std::vector<std::string>{"hello\n"});
        else
            EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        struct stat st;
        EXPECT_NE(stat((base + ".log").c_str(), &st), 0);  // no file at all
    }
}

TEST(OutputFilter, RotationAtStart) {
    struct Case {
        const char* legend;
        int mode;
        int age_days;  // of the existing "<base>.log"; 0: today
        const char* log;
        const char* one;  // NULL: must not exist
        const char* two;
    };
    const Case cases[] = {
        {"mode 1, today: appended", 1, 0, "old\nnew\n", "older\n", "oldest\n"},
        {"mode 1, yesterday: one older file", 1, 1, "new\n", "old\n", "oldest\n"},
        {"mode 2, today: appended", 2, 0, "old\nnew\n", "older\n", "oldest\n"},
        {"mode 2, yesterday: shifted", 2, 1, "new\n", "old\n", "older\n"},
        {"mode 2, last week: shifted once", 2, 7, "new\n", "old\n", "older\n"},
        {"mode 5, yesterday: emptied", 5, 1, "new\n", "older\n", "oldest\n"},
        {"mode 5, today: appended", 5, 0, "old\nnew\n", "older\n", "oldest\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        TempDir dir;
        dir.write("k.log", "old\n");
        dir.write("k.1.log", "older\n");
        dir.write("k.2.log", "oldest\n");
        if (c.age_days) age(dir.file("k.log"), c.age_days);
        std::string base = dir.file("k");
        auto r = in_child(dir, [&] {
            if (!OutputFilter::instance()->start(false, false, base.c_str(), c.mode)) return 2;
            std::printf("new\n");
            return 0;
        });
        ASSERT_EQ(exit_code(r.status), 0);
        // Lines written by the filter carry a stamp, those planted do not.
        std::string log;
        for (const auto& p : payloads(dir.read("k.log"))) log += p[0] == '!' ? p.substr(1) : p;
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(dir.read("k.1.log"), c.one);
        EXPECT_EQ(dir.read("k.2.log"), c.two);
    }
}

TEST(OutputFilter, MissingLogFileMeansNoCapture) {
    TempDir dir;
    std::string base = dir.file("no-such-dir/kestrad");
    auto r = in_child(dir, [&] {
        int ok = OutputFilter::instance()->start(false, true, base.c_str(), 1);
        std::printf("plain\n");
        return ok;
    });
    EXPECT_EQ(exit_code(r.status), 0);  // start returned 0
    EXPECT_EQ(r.err, "Could not open " + base + ".log for writing!\n");
    EXPECT_EQ(r.out, "plain\n");
}

// Root writes the log in a directory a setting names: whatever else a user
// puts under the log's name is neither aged, rotated nor written, and the
// program runs on without a log file.
TEST(OutputFilter, LogNameHoldingAnythingButItsOwnFile) {
    struct Case {
        Planted what;
        int mode;
        time_t victim_mtime;
        int age_days;  // of the thing under the name itself (not through a link); 0: left as made
    };
    const time_t today = testing_support::earlier_today();
    const time_t older = testing_support::days_ago(3);
    const Case cases[] = {
        {Planted::kSymlink, 1, today, 0},          // would be appended to
        {Planted::kSymlink, 3, older, 0},          // would be emptied and rewritten
        {Planted::kDanglingSymlink, 1, today, 0},  // would be created where the link points
        {Planted::kHardLink, 1, today, 0},
        {Planted::kHardLink, 3, older, 0},
        {Planted::kFifo, 1, today, 0},             // would block the start
        {Planted::kDirectory, 2, today, 3},        // would be rotated away
        {Planted::kOthersFile, 1, today, 0},       // would be appended to
        {Planted::kOthersFile, 2, older, 0},       // would be rotated away, and the next one written
    };
    for (const auto& c : cases) {
        if (testing_support::plantable({c.what}).empty()) continue;
        SCOPED_TRACE(std::string(testing_support::legend(c.what)) + ", mode " + std::to_string(c.mode));
        TempDir dir;
        // One the station's group may write, which its members may fill.
        ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
        dir.write("k.1.log", "older\n");
        dir.write("k.2.log", "oldest\n");
        Victim victim(dir, "victim", c.victim_mtime);
        const std::string log = dir.file("k.log");
        ASSERT_TRUE(victim.plant(c.what, log));
        if (c.age_days) {
            ASSERT_TRUE(testing_support::set_mtime(log, testing_support::days_ago(c.age_days)));
        }
        struct stat before;
        ASSERT_EQ(lstat(log.c_str(), &before), 0);
        std::string base = dir.file("k");
        auto r = in_child(dir, [&] {
            int ok = OutputFilter::instance()->start(false, true, base.c_str(), c.mode);
            std::printf("plain\n");
            return ok;
        });
        EXPECT_EQ(exit_code(r.status), 0);  // start returned 0, in time
        EXPECT_EQ(r.err, "Could not open " + log + " for writing!\n");
        EXPECT_EQ(r.out, "plain\n");
        EXPECT_TRUE(victim.unchanged());
        struct stat after;
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "still under the log's name";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(dir.read("k.1.log"), "older\n");
        EXPECT_EQ(dir.read("k.2.log"), "oldest\n");
    }
}

TEST(OutputFilter, ChildProcessesAreNotCaptured) {
    TempDir dir;
    auto r = in_child(dir, [&] {
        if (!OutputFilter::instance()->start(false, true, nullptr, 0)) return 2;
        std::printf("before\n");
        OutputFilter::instance()->drain();
        int rc = std::system("echo from-child");
        std::printf("after\n");
        return rc == 0 ? 0 : 3;
    });
    ASSERT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(payloads(r.out), (std::vector<std::string>{"before\n", "!from-child\n", "after\n"}));
}

TEST(OutputFilter, LastLinesBeforeExitReachTheLog) {
    struct Case {
        const char* legend;
        const char* last;  // printed right before exit
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"full line", "[main][i]Terminated successfully\n", {"first\n", "[main][i]Terminated successfully\n"}},
        {"unfinished line", "no line feed", {"first\n", "no line feed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        TempDir dir;
        std::string base = dir.file("k");
        auto r = in_child(dir, [&] {
            if (!OutputFilter::instance()->start(false, false, base.c_str(), 1)) return 2;
            // Line-buffered like start-up leaves the streams.
            static char buf[1024];
            std::setvbuf(stdout, buf, _IOLBF, sizeof buf);
            std::printf("first\n");
            std::fputs(c.last, stdout);
            return 0;
        });
        ASSERT_EQ(exit_code(r.status), 0);
        EXPECT_EQ(payloads(dir.read("k.log")), c.expect);
    }
}

TEST(OutputFilter, LongLinesArriveInChunks) {
    TempDir dir;
    std::string base = dir.file("k");
    std::string longline(4500, 'x');
    auto r = in_child(dir, [&] {
        if (!OutputFilter::instance()->start(false, false, base.c_str(), 1)) return 2;
        std::printf("%s\n", longline.c_str());
        return 0;
    });
    ASSERT_EQ(exit_code(r.status), 0);
    // Each chunk gets its own stamp; only the last ends the line.
    std::string log = std::regex_replace(dir.read("k.log"), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\| "), "|");
    std::string expect = "|" + std::string(1999, 'x') + "|" + std::string(1999, 'x') + "|" + std::string(502, 'x') + "\n";
    EXPECT_EQ(log.size(), expect.size());
    EXPECT_TRUE(log == expect);
}

// A line longer than a piece is cut where a character begins, never inside
// one: a piece that began with the rest of a character would put its raw
// continuation bytes (0x9B, 0x85, ...) into the log, and the character
// would be lost. Each piece is UTF-8 through and through, at most 1999
// bytes and only as much shorter as the character that did not fit, and
// the pieces together are the line.
TEST(OutputFilter, LongLinesAreCutBetweenCharacters) {
    // "\xC3\x9B\xC3\x85" is "ÛÅ"; "\xE2\x80\x9B" is U+201B.
    const char* const characters[] = {"\xC3\x9B\xC3\x85", "\xE2\x80\x9B", "\xF0\x9F\x9B\xA9"};
    std::vector<std::string> lines;
    std::vector<size_t> widths;
    for (size_t w = 0; w < 3; ++w) {
        const size_t width = w + 2;
        // Every offset puts the 1999-byte boundary at another byte of a character.
        for (size_t offset = 0; offset < width; ++offset) {
            std::string line(offset, 'x');
            while (line.size() < 4500) line += characters[w];
            lines.push_back(line + "\n");
            widths.push_back(width);
        }
    }
    TempDir dir;
    std::string base = dir.file("k");
    auto r = in_child(dir, [&] {
        if (!OutputFilter::instance()->start(false, false, base.c_str(), 1)) return 2;
        for (const auto& line : lines) std::fputs(line.c_str(), stdout);
        return 0;
    });
    ASSERT_EQ(exit_code(r.status), 0);
    const std::string log = dir.read("k.log");
    const std::regex stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\| ");
    std::vector<std::string> pieces(std::sregex_token_iterator(log.begin(), log.end(), stamp, -1),
                                    std::sregex_token_iterator());
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), "");  // the log begins with a stamp
    pieces.erase(pieces.begin());
    size_t next = 0;
    for (size_t l = 0; l < lines.size(); ++l) {
        SCOPED_TRACE("line " + std::to_string(l) + ", characters of " + std::to_string(widths[l]) + " bytes");
        std::string joined;
        for (;;) {
            ASSERT_LT(next, pieces.size());
            const std::string& piece = pieces[next++];
            ASSERT_FALSE(piece.empty());
            const unsigned char* p = reinterpret_cast<const unsigned char*>(piece.data());
            for (size_t i = 0; i < piece.size();) {
                const size_t n = util::utf8_sequence(p + i, piece.size() - i);
                ASSERT_NE(n, 0u) << "piece " << next - 1 << " at " << i;
                i += n;
            }
            joined += piece;
            if (piece.back() == '\n') break;
            EXPECT_LE(piece.size(), 1999u);
            EXPECT_GT(piece.size() + widths[l], 1999u) << "cut earlier than the character that did not fit";
        }
        EXPECT_TRUE(joined == lines[l]) << "the line put back together differs";
    }
    EXPECT_EQ(next, pieces.size());
}

namespace {
void collect(const char* line, OutputFilter*, void* user) { static_cast<std::string*>(user)->append(line); }
}  // namespace

TEST(OutputFilter, CallbackVariantStopAndConsolePrint) {
    TempDir dir;
    auto r = in_child(dir, [&] {
        OutputFilter* f = OutputFilter::instance();
        std::string got;
        if (!f->start(collect, &got)) return 2;
        if (f->start(false, true, nullptr, 0) != 0) return 3;  // already running
        std::printf("one\n");
        std::fprintf(stderr, "two\n");
        f->print_console("direct %d\n", 42);
        f->stop();
        std::printf("after stop\n");
        std::fflush(stdout);
        return got == "one\ntwo\n" ? 0 : 4;
    });
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(r.out, "after stop\n");
    EXPECT_EQ(r.err, "direct 42\n");
}

TEST(OutputFilter, ConcurrentWritersLoseNothing) {
    TempDir dir;
    std::string base = dir.file("k");
    const int kThreads = 4, kLines = 500;
    auto r = in_child(dir, [&] {
        if (!OutputFilter::instance()->start(false, false, base.c_str(), 1)) return 2;
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) std::printf("t%d line %d\n", t, i);
            });
        for (auto& t : ts) t.join();
        return 0;
    });
    ASSERT_EQ(exit_code(r.status), 0);
    auto got = payloads(dir.read("k.log"));
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& p : got) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(p.c_str(), "t%d line %d", &t, &i), 2) << p;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
    }
}
