#include "pipeline/raw_record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "pipeline/settings.h"
#include "support/command_line.h"
#include "support/inflate.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;
using testing_support::TempDir;

namespace {

constexpr time_t kStart = 1765500000;
time_t g_now = kStart;
time_t g_step = 0;  // added after each reading
time_t test_clock() {
    const time_t t = g_now;
    g_now += g_step;
    return t;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string name_at(time_t t, const char* suffix = "") {
    return "raw_" + std::to_string(static_cast<unsigned long>(t)) + suffix + ".bin.gz";
}

class RawRecord : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        ArgsData::instance()->reset();
        ArgsData::instance()->config["raw-base-path"] = dir_.path();
        g_sel.out_raw_record = 1;
        g_now = kStart;
        g_step = 0;
        raw_record_set_clock(test_clock);
    }
    void TearDown() override {
        raw_record_stop();
        raw_record_set_clock(nullptr);
        ArgsData::instance()->reset();
        reset_settings();
    }

    void feed(const std::string& bytes, size_t chunk = 2048) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            const size_t n = std::min(chunk, bytes.size() - at);
            raw_record_feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), static_cast<int>(n));
        }
    }

    // The start of the bytes recorded in a file that was cut short.
    std::string gunzip_prefix(const std::string& path) {
        std::string out, why;
        EXPECT_TRUE(testing_support::inflate_prefix(testing_support::read_file(path), testing_support::kGzipWindow,
                                                    &out, &why))
            << path << ": " << why;
        return out;
    }

    // The bytes recorded in one file, which must be one complete gzip stream.
    std::string gunzip(const std::string& path) {
        std::string out, why;
        EXPECT_TRUE(testing_support::inflate_one_stream(testing_support::read_file(path),
                                                        testing_support::kGzipWindow, &out, &why))
            << path << ": " << why;
        return out;
    }

    TempDir dir_;
    testing_support::CommandLine command_line_;
};

// Receiver-like traffic: Beast frames with escapes and AVR text lines.
std::string traffic(size_t n) {
    std::string s;
    const std::string beast("\x1a\x33\x00\x1a\x1a\x4f\x2c\x11\x9a\x8d\x4c\xa2\xd5\xa3\xe1\xb0", 16);
    for (unsigned i = 0; s.size() < n; ++i) {
        s += beast;
        s += "*8D4CA2D5" + std::to_string(i) + ";\r\n";
    }
    s.resize(n);
    return s;
}

}  // namespace

TEST_F(RawRecord, RecordsTheBytesAsReadIntoOneGzipFile) {
    const std::string bytes = traffic(300000);
    // Chunks of every size a read may return, one byte included.
    size_t at = 0;
    for (size_t n = 1; at < bytes.size(); n = n % 3000 + 97) {
        n = std::min(n, bytes.size() - at);
        raw_record_feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), static_cast<int>(n));
        at += n;
    }
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{name_at(kStart)});
    EXPECT_EQ(raw_record_stop(), 1);
    EXPECT_EQ(raw_record_stop(), 1);
    EXPECT_TRUE(gunzip(dir_.file(name_at(kStart))) == bytes);
    EXPECT_EQ(g_sel.out_raw_record, 1);
}

TEST_F(RawRecord, SwitchClearRecordsNothing) {
    g_sel.out_raw_record = 0;
    feed(traffic(50000));
    EXPECT_EQ(raw_record_stop(), 1);
    EXPECT_TRUE(list_dir(dir_.path()).empty());
}

TEST_F(RawRecord, CommandLineDirectoryWinsOverTheFile) {
    TempDir cmdline;
    command_line_.set({"kestrad", "--raw-base-path=" + cmdline.path()});
    feed("abc");
    raw_record_stop();
    EXPECT_TRUE(list_dir(dir_.path()).empty());
    ASSERT_EQ(list_dir(cmdline.path()), std::vector<std::string>{name_at(kStart)});
    EXPECT_EQ(gunzip(cmdline.file(name_at(kStart))), "abc");
}

TEST_F(RawRecord, UnusableDirectoryTurnsRecordingOffSilently) {
    dir_.write("plain-file", "x");
    // An existing directory whose file names would not fit 127 characters.
    const std::string long_dir = dir_.file(std::string(120, 'd'));
    ASSERT_EQ(::mkdir(long_dir.c_str(), 0755), 0);
    struct Case {
        const char* legend;
        std::string path;
    };
    const Case cases[] = {
        {"directory does not exist", dir_.file("missing/deeper")},
        {"a file where the directory should be", dir_.file("plain-file")},
        {"file name longer than 127 characters", long_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        g_sel.out_raw_record = 1;
        ArgsData::instance()->config["raw-base-path"] = c.path;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        feed("first chunk");
        EXPECT_EQ(g_sel.out_raw_record, 0);
        // Off for the rest of the run, even once the directory would do.
        ArgsData::instance()->config["raw-base-path"] = dir_.path();
        feed("second chunk");
        raw_record_stop();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{std::string(120, 'd'), "plain-file"}));
        EXPECT_TRUE(list_dir(long_dir).empty());
    }
}

// At 5 MiB of compressed bytes the file is finished and the next one opened
// under the clock second of the change; each holds one whole gzip stream and
// together they hold every byte fed, in order.
TEST_F(RawRecord, FileChangesAtFiveMiBWithoutLosingAByte) {
    g_step = 1;
    const std::string bytes = testing_support::random_bytes(kRawRecordFileBytes + (1u << 20), 5);
    feed(bytes);
    raw_record_stop();
    const std::vector<std::string> want{name_at(kStart), name_at(kStart + 1)};
    ASSERT_EQ(list_dir(dir_.path()), want);
    struct stat st;
    ASSERT_EQ(::stat(dir_.file(want[0]).c_str(), &st), 0);
    EXPECT_GE(st.st_size, static_cast<off_t>(kRawRecordFileBytes));
    EXPECT_LT(st.st_size, static_cast<off_t>(kRawRecordFileBytes + 65536)) << "changed late";
    const std::string first = gunzip(dir_.file(want[0]));
    const std::string second = gunzip(dir_.file(want[1]));
    EXPECT_GT(second.size(), 0u);
    EXPECT_TRUE(first + second == bytes) << first.size() << " + " << second.size() << " bytes back of "
                                         << bytes.size();
    EXPECT_EQ(g_sel.out_raw_record, 1);
}

TEST_F(RawRecord, FilesOfOneSecondDoNotReplaceEachOther) {
    dir_.write(name_at(kStart), "earlier run");
    // A link planted under the next name is not followed.
    ASSERT_EQ(::symlink(dir_.file("victim").c_str(), dir_.file(name_at(kStart, "_1")).c_str()), 0);
    feed("one");
    raw_record_stop();
    feed("two");
    raw_record_stop();
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{name_at(kStart), name_at(kStart, "_1"),
                                                               name_at(kStart, "_2"), name_at(kStart, "_3")}));
    EXPECT_EQ(testing_support::read_file(dir_.file(name_at(kStart))), "earlier run");
    EXPECT_EQ(gunzip(dir_.file(name_at(kStart, "_2"))), "one");
    EXPECT_EQ(gunzip(dir_.file(name_at(kStart, "_3"))), "two");
}

TEST_F(RawRecord, StartAndStopLeaveTheSwitchAlone) {
    g_sel.out_raw_record = 0;
    EXPECT_EQ(raw_record_start(), 1);
    EXPECT_EQ(raw_record_start(), 1) << "a file is already open";
    EXPECT_EQ(g_sel.out_raw_record, 0);
    EXPECT_EQ(raw_record_stop(), 1);
    ASSERT_EQ(list_dir(dir_.path()), std::vector<std::string>{name_at(kStart)});
    EXPECT_EQ(gunzip(dir_.file(name_at(kStart))), "");

    g_sel.out_raw_record = 1;
    ArgsData::instance()->config["raw-base-path"] = dir_.file("missing");
    EXPECT_EQ(raw_record_start(), 0);
    EXPECT_EQ(g_sel.out_raw_record, 1);
}

namespace {

off_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs `body` in a child process and returns its exit code (-1 when it did
// not exit normally). The child ends with _exit, never returning into the
// test framework.
int in_child(const std::function<int()>& body) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A disk that fills up (here: the file size limit) in the middle of the
// stream or at its end: the earlier file stays whole, the last one is a
// decodable start of the data, the recording is off for the rest of the run
// and one error line says so.
TEST_F(RawRecord, WriteFailureEndsTheRecordingWithDecodableFiles) {
    struct Case {
        const char* legend;
        bool fail_at_stop;  // the limit is met by the stream's tail
    };
    const Case cases[] = {{"a block in the middle of the stream", false}, {"the tail at the stop", true}};
    const std::string earlier = "earlier file";
    const std::string data = testing_support::random_bytes(400000, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        TempDir dir;
        ArgsData::instance()->config["raw-base-path"] = dir.path();
        g_now = kStart;
        g_step = 1;
        g_sel.out_raw_record = 1;
        const std::string log = dir.file("log.txt");
        const int code = in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 10;
            feed(earlier);
            raw_record_stop();
            feed(data.substr(0, 200000));
            const std::string last = dir.file(name_at(kStart + 1));
            const off_t size = file_size(last);
            if (size <= 0) return 11;
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(c.fail_at_stop ? size : size + 1000);
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 12;
            if (c.fail_at_stop) {
                raw_record_stop();
            } else {
                feed(data.substr(200000));
            }
            if (g_sel.out_raw_record != 0) return 13;
            feed(data);  // off for the rest of the run
            raw_record_stop();
            std::fflush(stdout);
            return 0;
        });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(list_dir(dir.path()),
                  (std::vector<std::string>{"log.txt", name_at(kStart), name_at(kStart + 1)}));
        EXPECT_EQ(gunzip(dir.file(name_at(kStart))), earlier);
        const std::string cut = gunzip_prefix(dir.file(name_at(kStart + 1)));
        EXPECT_GT(cut.size(), 0u);
        EXPECT_TRUE(cut == data.substr(0, cut.size())) << cut.size() << " bytes back";
        std::string whole, why;
        EXPECT_FALSE(testing_support::inflate_one_stream(testing_support::read_file(dir.file(name_at(kStart + 1))),
                                                         testing_support::kGzipWindow, &whole, &why))
            << "the cut file has no made-up end";
        EXPECT_EQ(testing_support::read_file(log), "[reader][e]Raw recording stopped, could not write " +
                                                       dir.file(name_at(kStart + 1)) + ": File too large\n");
    }
}

// A recording killed outright leaves every file it had finished whole, and
// the one it was writing a decodable start of its data.
TEST_F(RawRecord, KilledWhileRecordingLeavesEarlierFilesWhole) {
    g_step = 1;
    const std::string data = testing_support::random_bytes(kRawRecordFileBytes + (1u << 20), 6);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        feed(data);
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(1);
        for (;;) feed(data.substr(0, 65536));  // until killed
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    const bool fed = ::poll(&p, 1, 60000 * testing_support::slow_factor()) == 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(fed) << "the child never finished its first file";
    const std::vector<std::string> names = list_dir(dir_.path());
    ASSERT_GE(names.size(), 2u);
    ASSERT_EQ(names[0], name_at(kStart));
    const std::string first = gunzip(dir_.file(names[0]));
    EXPECT_TRUE(first == data.substr(0, first.size())) << first.size() << " bytes back";
    // The child went on with repeats of the data's start after it.
    const std::string second = gunzip_prefix(dir_.file(names[1]));
    const size_t n = std::min(second.size(), data.size() - first.size());
    EXPECT_TRUE(second.compare(0, n, data, first.size(), n) == 0) << second.size() << " bytes back";
}
