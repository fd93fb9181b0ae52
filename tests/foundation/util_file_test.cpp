#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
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
