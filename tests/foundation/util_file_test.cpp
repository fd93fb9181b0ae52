/*
 * Exercises util's file helpers through temporary directories. It covers timestamps, whole-file
 * reads, moves and copies that must leave the target intact when they fail, archive names and
 * backtrace dumps. It also covers the open_regular family, which refuses links, FIFOs and replaced
 * files, zlib inflation from a reader, resolving names root may rely on, and group-name lookup.
 * Most tests are tables of cases run under SCOPED_TRACE. Tests that need a resource limit, an
 * alarm or a user mount run the call in a forked child and judge it by exit code, so the limit
 * never reaches the test process. Victim plants traps at a name, and unchanged() is asserted after
 * each refused call.
 */
#include <dirent.h>
#include <fcntl.h>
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

#include "fakes/fake_user_mount.h"
#include "fakes/string_reader.h"
#include "foundation/util.h"
#include "support/planted.h"
#include "support/root_place.h"
#include "support/test_support.h"

using testing_support::Planted;
using testing_support::StringReader;
using testing_support::TempDir;
using testing_support::Victim;

TEST(FileHelpers, Mtime) {
    TempDir dir;
    dir.write("f", "x");
    // utimbuf is {actime, modtime}. Only the modification time 1700000000 may come back, so a
    // helper that read the access time (1000) would fail here.
    struct utimbuf t = {1000, 1700000000};
    ASSERT_EQ(::utime(dir.file("f").c_str(), &t), 0);
    EXPECT_EQ(util::mtime(dir.file("f").c_str()), 1700000000);

    const std::string missing = dir.file("missing");
    testing::internal::CaptureStdout();
    // A missing file yields 0 and one error line on standard output, carrying errno 2 (ENOENT) and
    // the quoted path.
    EXPECT_EQ(util::mtime(missing.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[e]util::mtime() - stat returned -1, errno 2 for '" + missing + "'\n");
}

TEST(FileHelpers, ReadFileKeepsEveryByte) {
    TempDir dir;
    std::string content;
    // i % 251 cycles through bytes 0 to 250, so 3000 bytes hold twelve NULs (at 0, 251, ... 2761).
    // A reader that stopped at a zero byte would return far less.
    for (int i = 0; i < 3000; ++i) content += static_cast<char>(i % 251);  // NULs inside and across pieces
    dir.write("bin", content);
    EXPECT_EQ(util::read_file(dir.file("bin").c_str()), content);
    dir.write("empty", "");
    EXPECT_EQ(util::read_file(dir.file("empty").c_str()), "");
    // An empty file and a missing one both give an empty string, so a caller cannot tell them
    // apart by the result alone.
    EXPECT_EQ(util::read_file(dir.file("missing").c_str()), "");
}

TEST(FileHelpers, MoveRenamesWithinADirectory) {
    TempDir dir;
    dir.write("a", "payload");
    EXPECT_TRUE(util::mv(dir.file("a").c_str(), dir.file("b").c_str()));
    EXPECT_EQ(dir.read("b"), "payload");
    // The old name must be gone; if access still found it, the file would have been copied rather
    // than renamed.
    EXPECT_NE(::access(dir.file("a").c_str(), F_OK), 0);
}

// Across file systems rename fails with EXDEV and the file is copied
// through memory mappings; the old file stays.
TEST(FileHelpers, MoveCopiesAcrossFileSystems) {
    TempDir dir;
    // mkdtemp rewrites the XXXXXX in place, so shm holds the created directory's path afterwards.
    char shm[] = "/dev/shm/kestrad-mv-XXXXXX";
    if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    struct stat a, b;
    ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(shm, &b), 0);
    // Equal st_dev means rename would succeed and the copy path would never run, so the test skips
    // instead of passing vacuously.
    if (a.st_dev == b.st_dev) {
        ::rmdir(shm);
        GTEST_SKIP() << "the temporary directory and /dev/shm are one file system";
    }
    // 100000 bytes spans many pages, and the NUL at index 5 catches a copy that ends at the first
    // zero byte.
    std::string big(100000, 'q');
    big[5] = '\0';
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a few bytes", "payload"}, {"larger than a page, with a NUL", big}, {"empty file", ""}};
    const std::string target = std::string(shm) + "/dst";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        dir.write("src", c.second);
        {
            // The target is refilled each round with text longer than the short payloads, so a
            // copy that overwrote without truncating would leave a tail; "e" asks glibc for
            // close-on-exec.
            FILE* f = std::fopen(target.c_str(), "we");
            ASSERT_NE(f, nullptr);
            std::fputs("old content that is longer than the new one", f);
            std::fclose(f);
        }
        testing::internal::CaptureStderr();
        EXPECT_TRUE(util::mv(dir.file("src").c_str(), target.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        // The failed rename is still reported on standard error even though the copy then
        // succeeds.
        EXPECT_NE(err.find("util::mv() - rename"), std::string::npos);
        EXPECT_EQ(testing_support::read_file(target), c.second);
        // Unlike the same-file-system case, the source must still exist after a cross-device move.
        EXPECT_EQ(dir.read("src"), c.second);
    }
    ::unlink(target.c_str());
    ::rmdir(shm);
}

TEST(FileHelpers, MoveFailures) {
    TempDir dir;
    testing::internal::CaptureStderr();
    // With no source, rename fails and the fallback then fails opening the old file, so both
    // messages are expected.
    EXPECT_FALSE(util::mv(dir.file("missing").c_str(), dir.file("b").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("util::mv() - rename"), std::string::npos);
    EXPECT_NE(err.find("util::mv() - fopen old file"), std::string::npos);
    EXPECT_NE(::access(dir.file("b").c_str(), F_OK), 0) << "no empty target for a missing source";

    dir.write("a", "x");
    testing::internal::CaptureStderr();
    // A target inside a missing directory fails at opening the new file, and the source keeps its
    // content.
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
    // An unopenable directory gives an empty list rather than an error.
    if (d == nullptr) return names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
    // Sorting makes the comparisons below independent of readdir order.
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

TEST(FileHelpers, CopyReplacesTheTargetWhole) {
    TempDir dir;
    dir.write("src", std::string(10000, 's'));
    // The source gets mode 0640, which the finished target must carry instead of dst's own mode.
    ASSERT_EQ(::chmod(dir.file("src").c_str(), 0640), 0);
    dir.write("dst", "old");
    EXPECT_TRUE(util::copy_over(dir.file("src").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(dir.read("dst"), std::string(10000, 's'));
    EXPECT_EQ(dir.read("src"), std::string(10000, 's'));
    struct stat st;
    ASSERT_EQ(::stat(dir.file("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the old file's permissions";
    // Exactly these two names: no extra file, such as a partial copy, may remain beside the
    // target.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// A copy that fails part-way used to leave the target empty or torn.
TEST(FileHelpers, FailedCopyLeavesTheTargetAsItWas) {
    TempDir dir;
    dir.write("dst", "old content");
    dir.write("big", std::string(100000, 'b'));
    // Using a directory as the source makes the copy fail at the fstat step named in the first
    // case's message.
    ASSERT_EQ(::mkdir(dir.file("a-directory").c_str(), 0755), 0);
    struct Case {
        const char* legend;
        const char* source;
        const char* message;  // a pattern of what goes to standard error
    };
    // The messages are regular expressions for EXPECT_EXIT, hence the escaped parentheses.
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
            // With SIGXFSZ ignored, growing a file past 50000 bytes fails with an error instead of
            // killing the child. The 100000-byte source therefore cannot be copied.
            struct rlimit limit = {50000, 50000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            // Exit 3 flags a failed setrlimit, 1 a copy that wrongly succeeded, and 0 the expected
            // refusal.
            _exit(util::copy_over(src.c_str(), dst.c_str()) ? 1 : 0);
        };
        // EXPECT_EXIT forks, so the limit and the ignored signal end with the child, and the
        // parent then inspects what was left on disk.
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
    // Each case is base, whether to add a slash, and Unix seconds. The name is the day number,
    // then UTC hours and minutes. For example, 1700000000 / 86400 is day 19675 with 80000 seconds
    // left, 22:13:20, giving 19675/2213Z. A base already ending in '/' with no slash added still
    // gives one slash. An empty base gives a relative name. 4102444800 is exactly day 47482, and
    // 3600 + 420 more seconds give 0107Z, beyond the signed 32-bit range.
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
    // The dump is bounded, and the test holds it to at most 20 lines.
    EXPECT_LE(lines, 20);

    const std::string bad = dir.file("no/dir/bt");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(util::dump_backtrace(bad.c_str()));
    // A path in a missing directory fails with fd -1 reported on standard output, and the error
    // text on standard error names fopen.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[e]dump_backtrace() - bad fd -1 opening " + bad + "\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fopen"), std::string::npos);

    // Nor through a name that leads to another file.
    Victim victim(dir);
    for (Planted what : {Planted::kSymlink, Planted::kHardLink}) {
        SCOPED_TRACE(testing_support::legend(what));
        // Each plant kind gets its own name so the two plants do not collide in one directory.
        const std::string name = dir.file(std::string("bt-") + (what == Planted::kSymlink ? "symlink" : "hard"));
        ASSERT_TRUE(victim.plant(what, name));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(util::dump_backtrace(name.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[e]dump_backtrace() - bad fd -1 opening " + name + "\n");
        // Standard error is read only to end the capture; its text is not checked here.
        testing::internal::GetCapturedStderr();
        // Writing through the planted name must not have changed the file it leads to.
        EXPECT_TRUE(victim.unchanged());
    }
}

TEST(OpenRegular, OpensCreatesEmptiesOrAppendsItsOwnFile) {
    struct Case {
        const char* legend;
        const char* before;  // NULL: no file
        int flags;
        int error;           // errno of a refused open, 0 for a descriptor
        const char* after;   // once "new" is written
    };
    const Case cases[] = {
        {"missing: created", nullptr, O_WRONLY | O_CREAT | O_TRUNC, 0, "new"},
        {"missing, no O_CREAT: not created", nullptr, O_WRONLY, ENOENT, nullptr},
        {"own file emptied", "old\n", O_WRONLY | O_CREAT | O_TRUNC, 0, "new"},
        {"own file appended", "old\n", O_WRONLY | O_CREAT | O_APPEND, 0, "old\nnew"},
        {"own file written from its start", "old\n", O_RDWR | O_CREAT, 0, "new\n"},
        {"own file read and written, emptied", "old\n", O_RDWR | O_CREAT | O_TRUNC, 0, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        TempDir dir;
        if (c.before) dir.write("f", c.before);
        // errno is cleared so a refused open is judged by the errno it sets, not by a leftover
        // value.
        errno = 0;
        const int fd = util::open_regular(dir.file("f").c_str(), c.flags, 0644);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            // A refused open without O_CREAT must not leave a file behind.
            EXPECT_NE(::access(dir.file("f").c_str(), F_OK), 0);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The descriptor must be close-on-exec and blocking, and must keep O_APPEND exactly when
        // it was asked for.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        const int fl = ::fcntl(fd, F_GETFL);
        EXPECT_EQ(fl & O_NONBLOCK, 0) << "writes may block as on any file";
        EXPECT_EQ(fl & O_APPEND, c.flags & O_APPEND);
        EXPECT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
        // Without O_TRUNC or O_APPEND the write lands at offset 0, so "new" over "old\n" gives
        // "new\n".
        EXPECT_EQ(dir.read("f"), c.after);
    }
}

// Each open runs in a child that an alarm ends: an open that waits for a
// FIFO's reader fails the case instead of holding the test.
TEST(OpenRegular, RefusesAnythingButARegularFileOfOneName) {
    struct Case {
        Planted what;
        int error;
    };
    // Each plant kind is paired with the errno open_regular must leave, which the child returns as
    // its exit code.
    std::vector<Case> cases = {
        {Planted::kSymlink, ELOOP},  {Planted::kDanglingSymlink, ELOOP}, {Planted::kHardLink, EMLINK},
        {Planted::kFifo, EINVAL},    {Planted::kReadFifo, EINVAL},       {Planted::kDirectory, EISDIR},
    };
    // A file another user made under the name beforehand.
    if (!testing_support::plantable({Planted::kOthersFile}).empty()) cases.push_back({Planted::kOthersFile, EPERM});
    // Creating, appending and read-write truncating opens are each tried against every plant.
    const int flag_sets[] = {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND, O_RDWR | O_CREAT | O_TRUNC};
    for (const Case& c : cases) {
        for (int flags : flag_sets) {
            SCOPED_TRACE(std::string(testing_support::legend(c.what)) + ", flags " + std::to_string(flags));
            TempDir dir;
            Victim victim(dir);
            const std::string name = dir.file("f");
            ASSERT_TRUE(victim.plant(c.what, name));
            auto child = [&] {
                ::alarm(static_cast<unsigned>(10 * testing_support::slow_factor()));
                const int fd = util::open_regular(name.c_str(), flags, 0666);
                // A failed write exits 1 and an open that succeeds exits 0, so no case expecting
                // an errno passes once a descriptor was obtained.
                if (fd >= 0 && ::write(fd, "new", 3) < 0) _exit(1);
                _exit(fd >= 0 ? 0 : errno);
            };
            // The empty pattern accepts any standard error.
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(c.error), "");
            EXPECT_TRUE(victim.unchanged());
        }
    }
}

// The log file is aged by what lstat found: it is only written when the
// open meets that same file.
TEST(OpenRegular, RefusesAnotherFileThanTheOneSeen) {
    TempDir dir;
    dir.write("f", "old\n");
    struct stat seen;
    // seen records the original file's identity before rename puts a different file at the same
    // name.
    ASSERT_EQ(::lstat(dir.file("f").c_str(), &seen), 0);
    dir.write("replacement", "replacement\n");
    ASSERT_EQ(::rename(dir.file("replacement").c_str(), dir.file("f").c_str()), 0);
    errno = 0;
    // Given seen, open_regular must notice the name now leads to another file. It fails with
    // ESTALE, and O_TRUNC must not have emptied the replacement.
    EXPECT_EQ(util::open_regular(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666, &seen), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(dir.read("f"), "replacement\n") << "not emptied";

    ASSERT_EQ(::lstat(dir.file("f").c_str(), &seen), 0);
    // After a fresh lstat the same flags open and truncate the file as usual.
    const int fd = util::open_regular(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666, &seen);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(dir.read("f"), "");
}

TEST(OpenRegular, StreamOfTheFlagsMode) {
    TempDir dir;
    // The stream's mode follows the open flags: O_RDWR lets the written text be read back after
    // rewind.
    FILE* f = util::fopen_regular(dir.file("rw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::rewind(f);
    char back[8] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back - 1, f), 3u);
    EXPECT_STREQ(back, "abc");
    std::fclose(f);

    dir.write("log", "old\n");
    f = util::fopen_regular(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ASSERT_NE(f, nullptr);
    // The seek to the start has no effect on writing: with O_APPEND each write goes to the end.
    std::fseek(f, 0, SEEK_SET);
    std::fputs("new\n", f);
    std::fclose(f);
    EXPECT_EQ(dir.read("log"), "old\nnew\n") << "appended wherever the stream stands";

    Victim victim(dir);
    ASSERT_TRUE(victim.plant(Planted::kSymlink, dir.file("link")));
    errno = 0;
    EXPECT_EQ(util::fopen_regular(dir.file("link").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), nullptr);
    EXPECT_EQ(errno, ELOOP) << "for the caller's perror";
    EXPECT_TRUE(victim.unchanged());
}

namespace {
std::string deflate_bytes(const std::string& in) {
    // compressBound gives the worst-case output size; compress writes the real length back into n,
    // which then trims the string.
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    // A non-fatal EXPECT is used because gtest's fatal ASSERT macros only work in functions
    // returning void.
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()),
                       static_cast<uLong>(in.size())),
              Z_OK);
    out.resize(n);
    return out;
}
}  // namespace

TEST(InflateStream, Table) {
    std::string plain;
    // 'a' + i * 7 % 26 binds as 'a' + ((i * 7) % 26). Since 7 and 26 share no factor, every letter
    // recurs.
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
    // Each case gives input, buffer capacity, the reader's answer once input runs out, the
    // expected return and the length. A buffer one byte short returns Z_BUF_ERROR with
    // plain.size() - 1 bytes produced. Input that stops early, by end, timeout or error, returns
    // -1. A bad header or check value returns Z_DATA_ERROR.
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
        // One guard byte of 0xee past capacity shows any write beyond the length the caller
        // allowed.
        std::vector<unsigned char> out(c.capacity + 1, 0xee);
        // length goes in as the capacity and comes back as the number of bytes produced.
        size_t length = c.capacity;
        EXPECT_EQ(util::inflate_stream(&in, out.data(), &length), c.result);
        if (c.produced != SIZE_MAX) {
            EXPECT_EQ(length, c.produced);
        }
        EXPECT_LE(length, c.capacity);
        EXPECT_EQ(out[c.capacity], 0xee) << "written past the buffer";
        // Only a successful result is compared, as a prefix of the plain text.
        if (c.result == 0) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(length)), plain.substr(0, length));
        }
    }
}

TEST(InflateStream, SurvivesATimeOutMidStream) {
    const std::string plain(70000, 'z');
    const std::string z = deflate_bytes(plain);
    StringReader in(z);
    // The timeout comes halfway through the compressed bytes, after part of the output has already
    // been inflated.
    in.time_out_before(z.size() / 2);
    std::vector<unsigned char> out(plain.size());
    size_t length = out.size();
    // The reader's time-out ends the call: the stream is not complete.
    EXPECT_EQ(util::inflate_stream(&in, out.data(), &length), -1);
}

// A name root opens is resolved as the kernel would, from "/" on, and is
// taken only when nobody but root can change where it leads, now and
// later: a directory, a link or the end of another user's, or a directory
// others may write (sticky or not: an entry of root's there lasts only
// until it is removed), anywhere on the way, is named with what it is.
TEST(ResolveRootName, OnlyRootCanChangeWhatItNames) {
    // The directory must lie where only root can change the path, else every case would be refused
    // on the way. not_a_root_place returns the reason, and the test skips.
    TempDir dir(testing_support::root_temp_parent());
    const std::string why = testing_support::not_a_root_place(dir.path());
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string d = dir.path();
    auto make_dir = [&](const char* name, mode_t mode) {
        // mkdir's mode is reduced by the umask, so the exact mode, including the sticky bit, is
        // set afterwards with chmod.
        ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0) << name;
        ASSERT_EQ(::chmod(dir.file(name).c_str(), mode), 0) << name;
    };
    auto link = [&](const std::string& target, const char* name) {
        ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
    };
    auto give_away = [&](const char* name) {
        // lchown changes the link itself rather than what it points to, so a planted link can
        // belong to another user.
        ASSERT_EQ(::lchown(dir.file(name).c_str(), testing_support::kOtherUser, testing_support::kOtherUser), 0)
            << name;
    };
    dir.write("prog", "#!/bin/sh\n");
    make_dir("sub", 0755);
    make_dir("open", 0777);
    dir.write("open/f", "x");
    link("../prog", "open/link");
    make_dir("group", 0775);
    dir.write("group/f", "x");
    make_dir("sticky", 01777);
    dir.write("sticky/f", "x");
    dir.write("sticky/others", "x");
    give_away("sticky/others");
    link("../prog", "sticky/link");
    link("../prog", "sticky/others-link");
    give_away("sticky/others-link");
    make_dir("others", 0755);
    give_away("others");
    dir.write("others/f", "x");
    link("../prog", "sub/up");
    link("../prog", "sub/theirs");
    give_away("sub/theirs");
    link(d + "/prog", "absolute");
    // twice leads to sub/up, which leads to ../prog: a link through a link.
    link("sub/up", "twice");
    make_dir("sub/inner", 0755);
    // Through deep, "deep/../up" reaches sub/inner, then .. goes to sub and up leads to prog. A
    // purely textual .. would look for d/up instead.
    link("sub/inner", "deep");
    // loop-a and loop-b point at each other, so resolution can only end by the link limit.
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    // The kernel follows 40 links in one lookup: chain-39 takes 40.
    link("prog", "chain-0");
    for (int i = 1; i <= 40; ++i)
        link("chain-" + std::to_string(i - 1), ("chain-" + std::to_string(i)).c_str());

    using util::root_name;
    struct Case {
        std::string legend;
        std::string name;
        root_name outcome;
        std::string where;  // ok: the name resolved; else where the check stopped
    };
    const std::string prog = d + "/prog";
    // For ok, where is the resolved path; for a refusal it is the prefix where the check stopped,
    // and an empty where is not checked. "/" + d starts the name with a doubled slash, since d is
    // absolute.
    std::vector<Case> cases = {
        {"root's file in root's directories", prog, root_name::ok, prog},
        {"the root directory", "/", root_name::ok, "/"},
        {"the root directory's parent", "/../..", root_name::ok, "/"},
        {"doubled and trailing slashes", "/" + d + "//sub/", root_name::ok, d + "/sub"},
        {"dot and dot-dot", d + "/./sub/../prog", root_name::ok, prog},
        {"a relative link", d + "/sub/up", root_name::ok, prog},
        {"an absolute link", d + "/absolute", root_name::ok, prog},
        {"a link to a link", d + "/twice", root_name::ok, prog},
        {"dot-dot after a link goes up from its target", d + "/deep/../up", root_name::ok, prog},
        {"forty links", d + "/chain-39", root_name::ok, prog},
        {"forty-one links", d + "/chain-40", root_name::too_many_links, ""},
        {"a loop of links", d + "/loop-a", root_name::too_many_links, ""},
        {"empty", "", root_name::relative, ""},
        {"relative", "tmp/x", root_name::relative, "tmp/x"},
        {"missing", d + "/none/f", root_name::missing, d + "/none"},
        {"a file on the way", prog + "/f", root_name::not_directory, prog},
        {"a file named as a directory", prog + "/", root_name::not_directory, prog},
        {"a file in a directory anyone may write", d + "/open/f", root_name::open_directory, d + "/open"},
        {"a link in a directory anyone may write", d + "/open/link", root_name::open_directory, d + "/open"},
        {"a file in a group's directory", d + "/group/f", root_name::open_directory, d + "/group"},
        {"root's file in a sticky directory", d + "/sticky/f", root_name::open_directory, d + "/sticky"},
        {"root's link in a sticky directory", d + "/sticky/link", root_name::open_directory, d + "/sticky"},
        {"another user's file in a sticky directory", d + "/sticky/others", root_name::open_directory,
         d + "/sticky"},
        {"another user's link in a sticky directory", d + "/sticky/others-link", root_name::open_directory,
         d + "/sticky"},
        {"the shared temporary directory itself", d + "/sticky", root_name::ok, d + "/sticky"},
        {"another user's link", d + "/sub/theirs", root_name::other_owner, d + "/sub/theirs"},
        {"root's file in another user's directory", d + "/others/f", root_name::other_owner, d + "/others"},
        {"a process's link", "/proc/self/cwd", root_name::process_link, "/proc/self"},
    };
    // Debian's /var/run: root's link to root's /run.
    char target[16];
    // readlink adds no terminator, so exactly 4 bytes are compared, and the case is added only
    // where /var/run is such a link.
    const ssize_t n = ::readlink("/var/run", target, sizeof target);
    if (n == 4 && std::string(target, 4) == "/run") cases.push_back({"/var/run", "/var/run", root_name::ok, "/run"});
    // The shown process's /proc entries belong to the other user, so its cwd is refused as
    // other_owner at its /proc directory.
    testing_support::OtherUsersProcess shown(true), hidden(false);
    ASSERT_TRUE(shown.up() && hidden.up());
    const std::string shown_proc = "/proc/" + std::to_string(shown.pid());
    cases.push_back({"another user's process's directory", shown_proc + "/cwd", root_name::other_owner, shown_proc});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend + ": " + c.name);
        const util::root_name_t r = util::resolve_root_name(c.name);
        // The enums are compared as ints, and the outcome's text and stop point are printed on
        // mismatch.
        EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome)) << util::root_name_text(r.outcome) << " at "
                                                                             << r.at;
        if (c.outcome == root_name::ok) {
            EXPECT_EQ(r.resolved, c.where);
        } else if (!c.where.empty()) {
            EXPECT_EQ(r.at, c.where);
        }
    }
    // Not dumpable, its entries show root's (its directory too, on some
    // kernels): its links are refused all the same.
    const util::root_name_t hidden_cwd = util::resolve_root_name("/proc/" + std::to_string(hidden.pid()) + "/cwd");
    EXPECT_TRUE(hidden_cwd.outcome == root_name::other_owner || hidden_cwd.outcome == root_name::process_link)
        << util::root_name_text(hidden_cwd.outcome) << " at " << hidden_cwd.at;
    // The end itself as lstat found it, never a link.
    const util::root_name_t r = util::resolve_root_name(d + "/absolute");
    // r.end describes the final name, prog, not the absolute link that led there.
    EXPECT_TRUE(S_ISREG(r.end.st_mode));
    EXPECT_STREQ(util::root_name_text(root_name::open_directory), "a directory others can change");
    // A refusal says who may change the directory.
    EXPECT_EQ(util::root_name_reason(util::resolve_root_name(d + "/open/f")), "a directory everyone may change");
    EXPECT_EQ(util::root_name_reason(util::resolve_root_name(d + "/sticky/f")), "a directory everyone may change");
    // Giving the 0775 directory to the group kOtherUser changes the reason from everyone to that
    // group, named through group_name.
    ASSERT_EQ(::chown(dir.file("group").c_str(), 0, testing_support::kOtherUser), 0);
    EXPECT_EQ(util::root_name_reason(util::resolve_root_name(d + "/group/f")),
              "a directory the group " + util::group_name(testing_support::kOtherUser) + " may change");
    EXPECT_EQ(util::root_name_reason(util::resolve_root_name(d + "/none")), "no such file");
}

// A FUSE file system shows whatever owners and modes the process serving
// it answers, and a user may mount one: nothing on it is root's alone, root's
// as it may look.
TEST(ResolveRootName, NothingOnAFileSystemAUserMounted) {
    TempDir dir(testing_support::root_temp_parent());
    const std::string why = testing_support::not_a_root_place(dir.path());
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    // The lambda runs in a child that has mnt mounted, and its return code says which check
    // failed, as listed in the message below.
    const testing_support::user_mount_run run = testing_support::run_in_user_mount(mnt, [&] {
        struct stat st;
        // Check 1 confirms the mount does look like root's directory, so a refusal can only come
        // from the mount itself.
        if (::lstat(mnt.c_str(), &st) != 0 || st.st_uid != 0 || !S_ISDIR(st.st_mode)) return 1;
        const util::root_name_t end = util::resolve_root_name(mnt);
        if (end.outcome != util::root_name::user_mount || end.at != mnt) return 2;
        const util::root_name_t inside = util::resolve_root_name(mnt + "/dump1090");
        // A name below the mount point is also refused, at the mount point itself.
        if (inside.outcome != util::root_name::user_mount || inside.at != mnt) return 3;
        if (util::root_name_reason(end) != "on a file system a user may mount (FUSE)") return 4;
        return 0;
    });
    // Where a user mount cannot be made, the test skips with the reason run_in_user_mount gave.
    if (!run.ran) GTEST_SKIP() << run.why;
    EXPECT_EQ(run.status, 0) << "1: not shown as root's directory; 2, 3: taken; 4: said otherwise";
    // Outside the child the plain directory resolves as ok, showing the refusal came from the
    // mount.
    EXPECT_EQ(util::resolve_root_name(mnt).outcome, util::root_name::ok) << "the mount is gone with the child";
}

// The group a refusal names is looked up in the group file as it stands; a
// group it does not name is shown by its number, and nothing of the file
// reaches the text as a control character.
TEST(GroupName, ReadFromTheGroupFile) {
    TempDir dir;
    // The file mixes a line without fields, a line with an empty name, members after the last
    // colon, an escape character inside a name and a final line without a newline.
    dir.write("group",
              "root:x:0:\n"
              "broken line\n"
              ":x:7:\n"
              "staff:x:50:alice,bob\n"
              "dial\x1b[2Jout:x:20:\n"
              "last:x:1000:");
    struct Case {
        const char* legend;
        gid_t gid;
        const char* name;
    };
    // The escape byte becomes '?'. Gid 7's line has no name, so its number is shown, as for a gid
    // the file lacks.
    const Case cases[] = {
        {"the first line", 0, "root"},       {"a line with members", 50, "staff"},
        {"the last line, unended", 1000, "last"}, {"a name with an escape", 20, "dial?[2Jout"},
        {"a nameless line is no name", 7, "7"},  {"a group the file lacks", 4242, "4242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(util::group_name(c.gid, dir.file("group").c_str()), c.name);
    }
    // A missing group file falls back to the number too.
    EXPECT_EQ(util::group_name(5, dir.file("missing").c_str()), "5");
}
