#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/string_reader.h"
#include "foundation/util.h"
#include "support/test_support.h"

using testing_support::StringReader;
using testing_support::TempDir;

TEST(FileHelpers, Mtime) {
    TempDir dir;
    dir.write("f", "x");
    struct utimbuf t = {1000, 1700000000};
    ASSERT_EQ(::utime(dir.file("f").c_str(), &t), 0);
    EXPECT_EQ(util::mtime(dir.file("f").c_str()), 1700000000);

    const std::string missing = dir.file("missing");
    testing::internal::CaptureStdout();
    EXPECT_EQ(util::mtime(missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[e]util::mtime() - stat returned -1, errno 2 for '" + missing + "'\n");
}

TEST(FileHelpers, ReadFileKeepsEveryByte) {
    TempDir dir;
    std::string content;
    for (int i = 0; i < 3000; ++i) content += static_cast<char>(i % 251);  // NULs inside and across pieces
    dir.write("bin", content);
    EXPECT_EQ(util::read_file(dir.file("bin").c_str()), content);
    dir.write("empty", "");
    EXPECT_EQ(util::read_file(dir.file("empty").c_str()), "");
    EXPECT_EQ(util::read_file(dir.file("missing").c_str()), "");
}

TEST(FileHelpers, MoveRenamesWithinADirectory) {
    TempDir dir;
    dir.write("a", "payload");
    EXPECT_TRUE(util::mv(dir.file("a").c_str(), dir.file("b").c_str()));
    EXPECT_EQ(dir.read("b"), "payload");
    EXPECT_NE(::access(dir.file("a").c_str(), F_OK), 0);
}

// Across file systems rename fails with EXDEV and the file is copied
// through memory mappings; the old file stays.
TEST(FileHelpers, MoveCopiesAcrossFileSystems) {
    TempDir dir;
    char shm[] = "/dev/shm/kestrad-mv-XXXXXX";
    if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    struct stat a, b;
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(shm, &b), 0);
    if (a.st_dev == b.st_dev) {
        ::rmdir(shm);
        GTEST_SKIP() << "the temporary directory and /dev/shm are one file system";
    }
    std::string big(100000, 'q');
    big[5] = '\0';
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a few bytes", "payload"}, {"larger than a page, with a NUL", big}, {"empty file", ""}};
    const std::string target = std::string(shm) + "/dst";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        dir.write("src", c.second);
        {
            FILE* f = std::fopen(target.c_str(), "we");
            ASSERT_NE(f, nullptr);
            std::fputs("old content that is longer than the new one", f);
            std::fclose(f);
        }
        testing::internal::CaptureStderr();
        EXPECT_TRUE(util::mv(dir.file("src").c_str(), target.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("util::mv() - rename"), std::string::npos);
        EXPECT_EQ(testing_support::read_file(target), c.second);
        EXPECT_EQ(dir.read("src"), c.second);
    }
    ::unlink(target.c_str());
    ::rmdir(shm);
}

TEST(FileHelpers, MoveFailures) {
    TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(util::mv(dir.file("missing").c_str(), dir.file("b").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("util::mv() - rename"), std::string::npos);
    EXPECT_NE(err.find("util::mv() - fopen old file"), std::string::npos);
    EXPECT_NE(::access(dir.file("b").c_str(), F_OK), 0) << "no empty target for a missing source";

    dir.write("a", "x");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(util::mv(dir.file("a").c_str(), dir.file("no/such/dir").c_str()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("util::mv() - fopen new file"), std::string::npos);
    EXPECT_EQ(dir.read("a"), "x");
}

namespace {
// The names in a directory, sorted.
std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

TEST(FileHelpers, CopyReplacesTheTargetWhole) {
    TempDir dir;
    dir.write("src", std::string(10000, 's'));
    ASSERT_EQ(::chmod(dir.file("src").c_str(), 0640), 0);
    dir.write("dst", "old");
    EXPECT_TRUE(util::copy_over(dir.file("src").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(dir.read("dst"), std::string(10000, 's'));
    EXPECT_EQ(dir.read("src"), std::string(10000, 's'));
    struct stat st;
    ASSERT_EQ(::stat(dir.file("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the old file's permissions";
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// A copy that fails part-way used to leave the target empty or torn.
TEST(FileHelpers, FailedCopyLeavesTheTargetAsItWas) {
    TempDir dir;
    dir.write("dst", "old content");
    dir.write("big", std::string(100000, 'b'));
    ASSERT_EQ(::mkdir(dir.file("a-directory").c_str(), 0755), 0);
    struct Case {
        const char* legend;
        const char* source;
        const char* message;  // a pattern of what goes to standard error
    };
    const Case cases[] = {
        {"the source is a directory", "a-directory", "util::mv\\(\\) - fstat old file"},
        {"growing the copy fails", "big", "util::mv\\(\\) - ftruncate new file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string src = dir.file(c.source), dst = dir.file("dst");
        // In a child: the file size limit that makes the copy fail stays there.
        auto child = [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {50000, 50000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            _exit(util::copy_over(src.c_str(), dst.c_str()) ? 1 : 0);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), c.message);
        EXPECT_EQ(dir.read("dst"), "old content");
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a-directory", "big", "dst"})) << "no copy left";
    }
}

TEST(FileHelpers, ArchiveName) {
    struct Case {
        const char* base;
        bool slash;
        uint64_t seconds;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"/var/arch", true, 0, "/var/arch/0/0000Z.zlib"},
        {"/var/arch/", false, 1700000000, "/var/arch/19675/2213Z.zlib"},
        {"", false, 86399, "0/2359Z.zlib"},
        {"x", true, 4102444800ULL + 3600 + 60 * 7, "x/47482/0107Z.zlib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::archive_name(c.base, c.slash, c.seconds), c.name);
    }
}

TEST(FileHelpers, DumpBacktrace) {
    TempDir dir;
    EXPECT_TRUE(util::dump_backtrace(dir.file("bt").c_str()));
    std::string text = dir.read("bt");
    EXPECT_FALSE(text.empty());
    int lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_LE(lines, 20);

    const std::string bad = dir.file("no/dir/bt");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(util::dump_backtrace(bad.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[e]dump_backtrace() - bad fd -1 opening " + bad + "\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fopen"), std::string::npos);
}

namespace {
std::string deflate_bytes(const std::string& in) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()),
                       static_cast<uLong>(in.size())),
              Z_OK);
    out.resize(n);
    return out;
}
}  // namespace

TEST(InflateStream, Table) {
    std::string plain;
    for (int i = 0; i < 50000; ++i) plain += static_cast<char>('a' + i * 7 % 26);
    const std::string z = deflate_bytes(plain);
    std::string corrupt = z;
    corrupt.back() = static_cast<char>(corrupt.back() ^ 0x55);  // the Adler-32 check
    struct Case {
        const char* legend;
        std::string input;
        size_t capacity;
        int end_result;  // what the reader answers after the input
        int result;
        size_t produced;  // SIZE_MAX: not checked
    };
    const std::vector<Case> cases = {
        {"whole stream, larger buffer", z, plain.size() + 100, nPP::kReadEnd, 0, plain.size()},
        {"buffer exactly the size", z, plain.size(), nPP::kReadEnd, 0, plain.size()},
        {"buffer one byte short", z, plain.size() - 1, nPP::kReadEnd, Z_BUF_ERROR, plain.size() - 1},
        {"data after the stream is ignored", z + "trailing", plain.size(), nPP::kReadEnd, 0, plain.size()},
        {"truncated stream", z.substr(0, z.size() - 10), plain.size(), nPP::kReadEnd, -1, SIZE_MAX},
        {"reader times out first", z.substr(0, 100), plain.size(), nPP::kReadTimeout, -1, SIZE_MAX},
        {"reader fails first", z.substr(0, 100), plain.size(), nPP::kReadError, -1, SIZE_MAX},
        {"empty input", "", plain.size(), nPP::kReadEnd, -1, 0},
        {"not zlib", "plain text, not compressed", plain.size(), nPP::kReadEnd, Z_DATA_ERROR, 0},
        {"wrong check value", corrupt, plain.size(), nPP::kReadEnd, Z_DATA_ERROR, SIZE_MAX},
        {"empty stream", deflate_bytes(""), 10, nPP::kReadEnd, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        StringReader in(c.input, c.end_result);
        std::vector<unsigned char> out(c.capacity + 1, 0xee);
        size_t length = c.capacity;
        EXPECT_EQ(util::inflate_stream(&in, out.data(), &length), c.result);
        if (c.produced != SIZE_MAX) {
            EXPECT_EQ(length, c.produced);
        }
        EXPECT_LE(length, c.capacity);
        EXPECT_EQ(out[c.capacity], 0xee) << "written past the buffer";
        if (c.result == 0) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(length)), plain.substr(0, length));
        }
    }
}

TEST(InflateStream, SurvivesATimeOutMidStream) {
    const std::string plain(70000, 'z');
    const std::string z = deflate_bytes(plain);
    StringReader in(z);
    in.time_out_before(z.size() / 2);
    std::vector<unsigned char> out(plain.size());
    size_t length = out.size();
    // The reader's time-out ends the call: the stream is not complete.
    EXPECT_EQ(util::inflate_stream(&in, out.data(), &length), -1);
}
