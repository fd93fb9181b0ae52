/*
 * Tests MonitorImpl, which keeps a key/value table and writes it to a status file as "key=value"
 * lines. A fake clock lets the tests drive automatic writes by interval. Values are formatted and
 * counted in the table, but line breaks and control bytes are blanked only in the file. Opening
 * truncates the file, puts relative names under a base directory and refuses links, FIFOs,
 * directories and other users' files. Writes fail until a file is open and after it is closed.
 */
#include "foundation/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/planted.h"
#include "support/test_support.h"

using libcommon_impl::MonitorImpl;
using testing_support::Planted;
using testing_support::TempDir;

namespace {

// This is the time the monitor sees through fake_clock; SetUp resets it to 1000 before every test.
time_t g_now = 1000;
time_t fake_clock() { return g_now; }

class MonitorFile : public ::testing::Test {
protected:
    void SetUp() override { g_now = 1000; }
    std::string path() const { return dir_.file("status.txt"); }
    std::string content() const { return dir_.read("status.txt"); }
    TempDir dir_;
    // dir_ is declared before m_, so it is built first and its path is valid when it forms m_'s
    // base directory for relative names.
    MonitorImpl m_{dir_.path() + "/monitor/", fake_clock};
};

}  // namespace

// After a shorter value, the file must hold only the new lines, with no bytes left over from the
// longer earlier content.
TEST_F(MonitorFile, RewrittenExactlyAfterAValueShrinks) {
    ASSERT_TRUE(m_.open(path()));
    m_.set("a", "a much longer value than the next one");
    m_.set("b", 5);
    ASSERT_TRUE(m_.write());
    EXPECT_EQ(content(), "a=a much longer value than the next one\nb=5\n");
    m_.set("a", "y");
    ASSERT_TRUE(m_.write());
    EXPECT_EQ(content(), "a=y\nb=5\n");
}

// Each setter overload stores text in the table. Booleans become "1" and "0". Doubles keep six
// significant digits, switching to exponent form for 1000000 and 0.00001.
TEST_F(MonitorFile, ValueFormats) {
    struct Case {
        const char* legend;
        void (*set)(MonitorImpl&);
        const char* text;
    };
    const Case cases[] = {
        {"text", [](MonitorImpl& m) { m.set("k", "text value"); }, "text value"},
        {"NULL text", [](MonitorImpl& m) { m.set("k", static_cast<const char*>(nullptr)); }, ""},
        {"std::string", [](MonitorImpl& m) { m.set("k", std::string("s")); }, "s"},
        {"true", [](MonitorImpl& m) { m.set("k", true); }, "1"},
        {"false", [](MonitorImpl& m) { m.set("k", false); }, "0"},
        {"negative int", [](MonitorImpl& m) { m.set("k", -42); }, "-42"},
        {"long", [](MonitorImpl& m) { m.set("k", 123456789L); }, "123456789"},
        {"unsigned long", [](MonitorImpl& m) { m.set("k", 4294967295UL); }, "4294967295"},
        {"unsigned", [](MonitorImpl& m) { m.set("k", 7u); }, "7"},
        {"double 0.5", [](MonitorImpl& m) { m.set("k", 0.5); }, "0.5"},
        {"double kept to 6 digits", [](MonitorImpl& m) { m.set("k", 51.5074); }, "51.5074"},
        {"double one million", [](MonitorImpl& m) { m.set("k", 1000000.0); }, "1e+06"},
        {"double small", [](MonitorImpl& m) { m.set("k", 0.00001); }, "1e-05"},
    };
    ASSERT_TRUE(m_.open(path()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        c.set(m_);
        // The table returned by values() is read between lock and unlock.
        m_.lock();
        std::string v = m_.values().at("k");
        m_.unlock();
        EXPECT_EQ(v, c.text);
        ASSERT_TRUE(m_.write());
        EXPECT_EQ(content(), std::string("k=") + c.text + "\n");
    }
}

// add reads the current value as a number, treating an absent or non-numeric value as 0, and the
// sum wraps at 2^32. For example, 4294967295 plus 1 gives 0, and 0 plus 0x100000005 keeps only the
// low 32 bits, giving 5.
TEST_F(MonitorFile, AddCounts) {
    struct Case {
        const char* legend;
        const char* before;  // NULL: key absent
        uint64_t delta;
        const char* after;
    };
    const Case cases[] = {
        {"missing key", nullptr, 1, "1"},
        {"number", "41", 1, "42"},
        {"not a number", "abc", 1, "1"},
        {"wraps at 2^32", "4294967295", 1, "0"},
        {"large delta keeps the low 32 bits", "0", 0x100000005ull, "5"},
        {"zero", "9", 0, "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // This monitor is never opened, so add works on the table alone.
        MonitorImpl m(dir_.path() + "/", fake_clock);
        if (c.before) m.set("n", c.before);
        m.add("n", c.delta);
        m.lock();
        EXPECT_EQ(m.values().at("n"), c.after);
        m.unlock();
    }
}

// A line break in a value would otherwise start a forged "shutdown=yes" line. In the file, \n and
// \r each become a blank.
TEST_F(MonitorFile, LineBreaksCannotForgeLines) {
    ASSERT_TRUE(m_.open(path()));
    m_.set("feed_status", "ok\nshutdown=yes\r");
    ASSERT_TRUE(m_.write());
    EXPECT_EQ(content(), "feed_status=ok shutdown=yes \n");
    m_.lock();
    EXPECT_EQ(m_.values().at("feed_status"), "ok\nshutdown=yes\r");  // the table keeps it
    m_.unlock();
}

// Whoever shows the file on a terminal sees text: every control character
// of a value is one blank, a raw byte 0x80 to 0x9F outside a UTF-8
// sequence too (a terminal set for 8-bit controls acts on it as on
// U+009B); other bytes, UTF-8 or not (the owner's Latin-1), stay.
TEST_F(MonitorFile, ControlCharactersAreBlanks) {
    struct Case {
        const char* legend;
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"window title and bell", "\x1b]0;x\x07", " ]0;x "},
        {"clear screen", "\x1b[2J", " [2J"},
        {"TAB, NUL, other C0 and DEL", std::string("a\t\0\x01\x1f\x7fz", 7), "a     z"},
        {"C1 as UTF-8, U+009B (CSI) among them", "\xC2\x9B" "31m\xC2\x80\xC2\x9F", " 31m  "},
        {"U+00A0 and other UTF-8 stay", "\xC2\xA0Z\xC3\xBCrich \xE2\x82\xAC", "\xC2\xA0Z\xC3\xBCrich \xE2\x82\xAC"},
        {"other bytes that are not UTF-8 stay", "caf\xE9 \xFC \xC2", "caf\xE9 \xFC \xC2"},
        {"raw 8-bit CSI and NEL, the C1 range's ends", "a\x9B" "31m\x85\x80\x9Fz", "a 31m   z"},
        {"0x9B inside a UTF-8 sequence stays", "\xC3\x9B\xE2\x80\x9B\xF0\x9F\x9B\xA9",
         "\xC3\x9B\xE2\x80\x9B\xF0\x9F\x9B\xA9"},
        {"0x9B after a cut or an overlong sequence", "\xE2\x80\x9B\xE2\x9B \xC0\x9B", "\xE2\x80\x9B\xE2  \xC0 "},
    };
    ASSERT_TRUE(m_.open(path()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // monitor_line_value is checked directly and then through a real write, and both must give
        // the same text.
        EXPECT_EQ(monitor_line_value(c.value), c.shown);
        m_.set("feed_status_message", c.value);
        ASSERT_TRUE(m_.write());
        EXPECT_EQ(content(), "feed_status_message=" + c.shown + "\n");
    }
}

// A write with no open file returns false but keeps the table, so the first write after open still
// includes "early". close leaves the file on disk.
TEST_F(MonitorFile, NoFileMeansTableOnly) {
    m_.set("early", 1);  // before open: kept and written by the first write
    EXPECT_FALSE(m_.write());
    ASSERT_TRUE(m_.open(path()));
    ASSERT_TRUE(m_.write());
    EXPECT_EQ(content(), "early=1\n");
    m_.close();
    m_.set("late", 2);
    EXPECT_FALSE(m_.write());
    EXPECT_EQ(content(), "early=1\n");  // closed, never deleted
}

// Opening empties an existing file rather than appending to it.
TEST_F(MonitorFile, ReopenTruncates) {
    dir_.write("status.txt", "stale=1\n");
    ASSERT_TRUE(m_.open(path()));
    EXPECT_EQ(content(), "");
}

// With the default interval, set and add never write by themselves; only an explicit write fills
// the file.
TEST_F(MonitorFile, IntervalZeroNeverWritesBySet) {
    ASSERT_TRUE(m_.open(path()));
    for (int i = 0; i < 50; ++i) {
        g_now += 10;
        m_.set("k", i);
        m_.add("c", 1);
    }
    EXPECT_EQ(content(), "");
    ASSERT_TRUE(m_.write());
    EXPECT_EQ(content(), "c=50\nk=49\n");
}

// The loop detects a write when the file holds the latest value. Opening at 1000 makes 1002 the
// first eligible second, and i=20 is the first set there. Each write then moves the next eligible
// second two ahead, giving i=40, 60 and 80.
TEST_F(MonitorFile, IntervalOneWritesAtMostEveryTwoSeconds) {
    m_.set_interval(1);
    ASSERT_TRUE(m_.open(path()));  // next write after 1001
    // A set every 100 ms for 10 s: each whole second holds ten sets.
    std::vector<int> writes_at;
    for (int i = 0; i < 100; ++i) {
        g_now = 1000 + i / 10;
        std::string v = std::to_string(i);
        m_.set("k", v);
        if (content() == "k=" + v + "\n") writes_at.push_back(i);
    }
    // Written by the first set of seconds 1002, 1004, 1006 and 1008.
    EXPECT_EQ(writes_at, (std::vector<int>{20, 40, 60, 80}));
}

// add triggers the same timed write as set: nothing at 1000, then at 1002 the file shows both
// counts.
TEST_F(MonitorFile, AddWritesAutomaticallyToo) {
    m_.set_interval(1);
    ASSERT_TRUE(m_.open(path()));
    m_.add("c", 1);
    EXPECT_EQ(content(), "");
    g_now = 1002;
    m_.add("c", 1);
    EXPECT_EQ(content(), "c=2\n");
}

// The first relative open creates the base directory and prints one "[i]" line. Reopening switches
// files: the write goes to y.txt, while x.txt stays empty from its truncating open.
TEST_F(MonitorFile, RelativeNameGoesUnderTheBaseDirectory) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m_.open("x.txt"));
    ASSERT_TRUE(m_.open("y.txt"));  // the directory exists now: no second line
    std::string out = testing::internal::GetCapturedStdout();
    std::string base = dir_.path() + "/monitor/";
    EXPECT_EQ(out, "[i]bool libcommon_impl::MonitorImpl::open(const string&) - created base directory for " + base +
                       "x.txt\n");
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    m_.set("k", 1);
    ASSERT_TRUE(m_.write());
    EXPECT_EQ(testing_support::read_file(base + "y.txt"), "k=1\n");
    EXPECT_EQ(testing_support::read_file(base + "x.txt"), "");
}

TEST_F(MonitorFile, OpenFailures) {
    struct Case {
        const char* legend;
        std::string path;
    };
    // What a user of the world-writable directory can put under the name.
    testing_support::Victim victim(dir_);
    // Each planted name must make open fail and must stay exactly as planted, as checked by
    // unchanged() at the end.
    ASSERT_TRUE(victim.plant(Planted::kSymlink, dir_.file("link")));
    ASSERT_TRUE(victim.plant(Planted::kHardLink, dir_.file("hard")));
    ASSERT_TRUE(victim.plant(Planted::kReadFifo, dir_.file("fifo")));
    ASSERT_TRUE(victim.plant(Planted::kDirectory, dir_.file("directory")));
    testing_support::Victim theirs(dir_, "theirs");
    std::vector<Case> cases = {
        {"empty name", ""},
        {"missing directory", dir_.file("no/such/file")},
        {"symbolic link", dir_.file("link")},
        {"hard link", dir_.file("hard")},
        {"FIFO", dir_.file("fifo")},
        {"directory", dir_.file("directory")},
    };
    // A file owned by another user is added only when the environment can plant one.
    if (!testing_support::plantable({Planted::kOthersFile}).empty()) {
        ASSERT_TRUE(theirs.plant(Planted::kOthersFile, dir_.file("others")));
        cases.push_back({"another user's file", dir_.file("others")});
    }
    // Gives the table content, so a write after a failed open would put something into the refused
    // file.
    m_.set("k", "v");  // what a write would put into whatever was opened
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m_.open(c.path));
        std::string err = testing::internal::GetCapturedStderr();
        // perror with the name; the empty name leaves the system's text alone
        EXPECT_EQ(err.rfind(c.path.empty() ? std::string(strerror(ENOENT)) : c.path + ": ", 0), 0u) << err;
        EXPECT_FALSE(m_.write());
    }
    EXPECT_TRUE(victim.unchanged());
    EXPECT_TRUE(theirs.unchanged());
}

// instance returns the same non-null object on every call.
TEST(MonitorSingleton, KeysAreAccepted) {
    Monitor* m = Monitor::instance();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, Monitor::instance());
}
