/*
 * Tests the configuration layer. lc_arg and the presence helpers look a key up among the
 * command-line arguments first, then in the config map held by ArgsData, then fall back to a
 * default. read_config parses a key=value file into a map, write_config rewrites the file named by
 * --config-file, and check_config_file reports whether that file can be used. The fixture resets
 * the ArgsData singleton before and after each test, so arguments and map entries never leak
 * between tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "support/command_line.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;
using testing_support::TempDir;

namespace {

// Holds an argument vector for ArgsData and resets the store afterwards.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ArgsData::instance()->reset(); }
    void TearDown() override { ArgsData::instance()->reset(); }

    // Installs a as the argument vector lc_arg reads; its first element is the program name and is
    // never matched.
    void args(std::vector<std::string> a) {
        command_line_.set(std::move(a));
    }
    // Stands for what was read from the config file at start-up; tests fill it directly instead of
    // reading a file.
    std::map<std::string, std::string>& config() { return ArgsData::instance()->config; }

    testing_support::CommandLine command_line_;
};

}  // namespace

TEST_F(ConfigTest, LookupPrecedence) {
    struct Case {
        const char* legend;
        std::vector<std::string> argv;
        const char* file_value;  // nullptr: key not in the file
        const char* expect;
    };
    // Only --key or --key=value with the exact key counts, and the value is everything after the
    // first '='. A bare --key carries no value, so lookup goes on to the file. Among several
    // matches the first wins, and an empty value still beats the file.
    const Case cases[] = {
        {"command line wins", {"prog", "--receiver=beast"}, "avr", "beast"},
        {"empty command-line value wins", {"prog", "--receiver="}, "avr", ""},
        {"file beats default", {"prog"}, "avr", "avr"},
        {"default last", {"prog"}, nullptr, "dflt"},
        {"bare flag gives no value", {"prog", "--receiver"}, "avr", "avr"},
        {"longer key does not match", {"prog", "--receiverx=1"}, nullptr, "dflt"},
        {"prefix key does not match", {"prog", "--recv=1"}, nullptr, "dflt"},
        {"single dash never matches", {"prog", "-receiver=x"}, nullptr, "dflt"},
        {"program name never matches", {"--receiver=x"}, nullptr, "dflt"},
        {"first matching argument wins", {"prog", "--receiver=a", "--receiver=b"}, nullptr, "a"},
        {"value may hold '='", {"prog", "--receiver=a=b"}, nullptr, "a=b"},
        {"case sensitive", {"prog", "--Receiver=x"}, nullptr, "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Reset in the loop too, since one fixture instance runs every case.
        ArgsData::instance()->reset();
        args(c.argv);
        if (c.file_value) config()["receiver"] = c.file_value;
        EXPECT_STREQ(lc_arg("receiver", "dflt"), c.expect);
    }
}

TEST_F(ConfigTest, PresenceTests) {
    // --quietly and the single-dash -x must not count as quiet or x; a map entry with an empty
    // value still counts as set.
    args({"prog", "--quiet", "--raw-stdout=1", "-x", "--quietly"});
    config()["gps-time"] = "";
    EXPECT_TRUE(lc_isset("quiet"));
    EXPECT_TRUE(lc_has_cmdline_arg("quiet"));
    EXPECT_TRUE(lc_isset("raw-stdout"));
    EXPECT_TRUE(lc_isset("gps-time"));
    EXPECT_FALSE(lc_has_cmdline_arg("gps-time"));
    EXPECT_FALSE(lc_isset("x"));
    EXPECT_FALSE(lc_isset("quie"));
    // A bare flag is present but carries no value.
    EXPECT_EQ(lc_arg("quiet", nullptr), nullptr);
}

TEST_F(ConfigTest, NullDefaultWarnsOnlyWhenAsked) {
    args({"prog"});
    testing::internal::CaptureStdout();
    // The third argument asks for a notice on stdout when the null default is returned. The second
    // call prints nothing, so the capture holds exactly one line.
    EXPECT_EQ(lc_arg("nothing", nullptr, true), nullptr);
    EXPECT_EQ(lc_arg("nothing", nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[i]lc_arg() - returning default NULL for 'nothing'\n");
}

TEST_F(ConfigTest, ConfigOnlySkipsCommandLine) {
    args({"prog", "--host=cli"});
    config()["host"] = "file";
    // The fourth argument skips the command line, so the file's value wins over --host=cli.
    EXPECT_STREQ(lc_arg("host", nullptr, false, true), "file");
}

TEST(ReadConfig, FileGrammar) {
    struct Case {
        const char* legend;
        const char* line;
        const char* key;      // nullptr: nothing stored
        const char* value;
    };
    // Grammar traced by the cases: blanks and tabs around the key are trimmed but inner ones kept.
    // A quoted value runs to its matching quote, or to the line's end if unclosed. A bare value
    // ends at a blank, ';' or CR, and '#' makes a comment only at the line's start. A line with no
    // key before '=' is reported on stderr; a comment is skipped silently.
    const Case cases[] = {
        {"double quotes", "host=\"a b\"", "host", "a b"},
        {"single quotes with blanks around", "  path = '/tmp/x y'  ", "path", "/tmp/x y"},
        {"bare value ends at semicolon", "mpx=yes;no", "mpx", "yes"},
        {"bare value ends at blank", "k=abc def", "k", "abc"},
        {"empty bare value", "k=;x", "k", ""},
        {"quote then trailing note", "k = \"a b\" ; note", "k", "a b"},
        {"unclosed quote runs to the line's end", "k=\"abc\r", "k", "abc"},
        {"other quote inside quotes", "k=\"it's;ok\"", "k", "it's;ok"},
        {"CR ends a bare value", "k=v\r", "k", "v"},
        {"hash later in a line is text", "k=a#b", "k", "a#b"},
        {"key keeps inner blanks", "my key=1", "my key", "1"},
        {"tabs trimmed from key", "\tk\t=1", "k", "1"},
        {"comment", "#k=1", nullptr, nullptr},
        {"no equals sign", "novalue", nullptr, nullptr},
        {"starts with equals", "=x", nullptr, nullptr},
        {"blank key", "   =x", nullptr, nullptr},
        {"empty value at end", "k=", "k", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir.write("c.ini", std::string(c.line) + "\n");
        std::map<std::string, std::string> m;
        testing::internal::CaptureStderr();
        // True whenever the file opens, even if no line in it is valid.
        EXPECT_TRUE(read_config(m, dir.file("c.ini").c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        if (c.key) {
            ASSERT_EQ(m.size(), 1u);
            EXPECT_EQ(m.begin()->first, c.key);
            EXPECT_EQ(m.begin()->second, c.value);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_TRUE(m.empty());
            if (c.line[0] != '#') {
                EXPECT_EQ(err, std::string("libcommon read_config invalid line - ") + c.line + "\n");
            }
        }
    }
}

TEST(ReadConfig, FirstOccurrenceWinsAndMapIsNotCleared) {
    TempDir dir;
    dir.write("c.ini", "host=a\nhost=b\nkept=file\nlast=x");  // last line has no LF
    // Entries already in the map are never overwritten, the first occurrence in the file wins, and
    // the last line is read though no LF ends it.
    std::map<std::string, std::string> m{{"kept", "before"}};
    EXPECT_TRUE(read_config(m, dir.file("c.ini").c_str()));
    EXPECT_EQ(m["host"], "a");
    EXPECT_EQ(m["kept"], "before");
    EXPECT_EQ(m["last"], "x");
}

// Files from other editors: a byte-order mark, CR, LF or CR LF line ends,
// mixed. Every key is read in each.
TEST(ReadConfig, ByteOrderMarkAndEveryLineEnd) {
    struct Case {
        const char* legend;
        std::string text;
    };
    const Case cases[] = {
        {"LF", "receiver=\"beast\"\nhost=h\n#c\nmlat=yes"},
        {"CR LF", "receiver=\"beast\"\r\nhost=h\r\n#c\r\nmlat=yes\r\n"},
        {"CR alone", "receiver=\"beast\"\rhost=h\r#c\rmlat=yes\r"},
        {"mixed, blank lines between", "receiver=\"beast\"\r\r\nhost=h\n\n\r#c\rmlat=yes"},
        {"byte-order mark and CR alone", "\xEF\xBB\xBFreceiver=\"beast\"\rhost=h\r#c\rmlat=yes"},
        {"byte-order mark and CR LF", "\xEF\xBB\xBFreceiver=beast\r\nhost=h\r\n#c\r\nmlat=yes"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir.write("c.ini", c.text);
        std::map<std::string, std::string> m;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read_config(m, dir.file("c.ini").c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const std::map<std::string, std::string> want{{"receiver", "beast"}, {"host", "h"}, {"mlat", "yes"}};
        EXPECT_EQ(m, want);
    }
    // Only a mark at the very start is one.
    dir.write("c.ini", "a=1\n\xEF\xBB\xBF" "b=2\n");
    std::map<std::string, std::string> m;
    EXPECT_TRUE(read_config(m, dir.file("c.ini").c_str()));
    EXPECT_EQ(m.count("\xEF\xBB\xBF" "b"), 1u);
}

// The web UI reads the file at every page view: an invalid line is
// reported once, and again only after the file changed.
TEST(ReadConfig, InvalidLinesReportedOncePerContent) {
    TempDir dir;
    const std::string path = dir.file("c.ini");
    auto read = [&] {
        std::map<std::string, std::string> m;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(read_config(m, path.c_str()));
        EXPECT_EQ(m.count("k"), 1u);
        return testing::internal::GetCapturedStderr();
    };
    const std::string both =
        "libcommon read_config invalid line - junk\nlibcommon read_config invalid line - =x\n";
    // Both invalid lines are reported on the first read; the same content read again is silent.
    // Any change, including a return to content seen before, reports them again. The valid key is
    // stored on every read.
    dir.write("c.ini", "junk\nk=1\n=x\n");
    EXPECT_EQ(read(), both);
    EXPECT_EQ(read(), "") << "the same file again";
    EXPECT_EQ(read(), "");
    dir.write("c.ini", "junk\nk=2\n=x\n");
    EXPECT_EQ(read(), both) << "changed";
    EXPECT_EQ(read(), "");
    dir.write("c.ini", "k=2\n");
    EXPECT_EQ(read(), "");
    dir.write("c.ini", "junk\nk=1\n=x\n");
    EXPECT_EQ(read(), both) << "changed back";
}

TEST(ReadConfig, MissingFileReported) {
    std::map<std::string, std::string> m{{"a", "b"}};
    testing::internal::CaptureStderr();
    // An unopenable file gives false and one stderr line, and the map keeps its entry.
    EXPECT_FALSE(read_config(m, "/nonexistent/kestrad.ini"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "libcommon read_config failed - /nonexistent/kestrad.ini\n");
    EXPECT_EQ(m.size(), 1u);
}

TEST_F(ConfigTest, WriteConfigRoundTrip) {
    TempDir dir;
    std::string path = dir.file("k.ini");
    // The command-line httpd value is not what gets saved; the file's "no" is kept.
    args({"prog", "--config-file=" + path, "--httpd=cli-value"});
    dir.write("k.ini", "log-base=\"\"\r\nhttpd=\"no\"\r\n");
    // notakey and raw are not written. The order follows write_config's own list rather than the
    // map's sorted order, and httpd and log-base from the old file follow the given keys. Every
    // line is key="value" ended by CR LF.
    std::map<std::string, std::string> values{
        {"receiver", "beast"}, {"qorvkey", "0123456789ABCDEF"}, {"path", "/dev/ttyUSB0"},
        {"raw", ""},           {"notakey", "x"},                {"mlat-without-gps", "yes"}};
    ASSERT_EQ(write_config(values), 0);
    EXPECT_EQ(dir.read("k.ini"),
              "receiver=\"beast\"\r\nqorvkey=\"0123456789ABCDEF\"\r\npath=\"/dev/ttyUSB0\"\r\n"
              "mlat-without-gps=\"yes\"\r\nhttpd=\"no\"\r\nlog-base=\"\"\r\n");
    std::map<std::string, std::string> back;
    ASSERT_TRUE(read_config(back, path.c_str()));
    EXPECT_EQ(back["receiver"], "beast");
    EXPECT_EQ(back["path"], "/dev/ttyUSB0");
    EXPECT_EQ(back["httpd"], "no");
    EXPECT_EQ(back["log-base"], "");
    EXPECT_EQ(back.count("raw"), 0u);
    // No temporary file is left behind.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0);
}

// Every value the grammar can hold reads back as it was written: a value
// with a double quote goes between single quotes, one with both kinds of
// quote stands bare where nothing in it would end a bare value.
TEST_F(ConfigTest, WriteConfigKeepsEveryValueWhole) {
    TempDir dir;
    args({"prog", "--config-file=" + dir.file("k.ini")});
    struct Case {
        const char* legend;
        std::string value;
        const char* line;  // null: refused
    };
    // Quoting rule traced by the cases: double quotes unless the value holds one; then single
    // quotes unless it holds both kinds; then bare, only when no blank, semicolon or leading quote
    // would end or reshape it. CR and LF are never writable. config_value_writable must agree with
    // write_config in each case.
    const Case cases[] = {
        {"plain", "/dev/ttyUSB0", "procargs=\"/dev/ttyUSB0\""},
        {"blanks, semicolon and hash", " --a b ; #c ", "procargs=\" --a b ; #c \""},
        {"single quotes", "it's 'x'", "procargs=\"it's 'x'\""},
        {"double quotes", "--x \"a b\" --y", "procargs='--x \"a b\" --y'"},
        {"a double quote alone", "\"", "procargs='\"'"},
        {"both kinds, nothing that ends a bare value", "a\"b'c", "procargs=a\"b'c"},
        {"a tab", "a\tb", "procargs=\"a\tb\""},
        {"both kinds and a blank", "a\"b 'c", nullptr},
        {"both kinds and a semicolon", "a\"b;'c", nullptr},
        {"both kinds, leading quote", "\"a'", nullptr},
        {"a line feed", "a\nb", nullptr},
        {"a carriage return", "a\rb", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string before = "gt=\"90\"\r\n";
        dir.write("k.ini", before);
        EXPECT_EQ(config_value_writable(c.value), c.line != nullptr);
        testing::internal::CaptureStdout();
        const int r = write_config({{"procargs", c.value}, {"gt", "90"}});
        const std::string out = testing::internal::GetCapturedStdout();
        // One refused value fails the whole save with -1 and a stdout warning, so gt is not saved
        // either and the file stays as it was.
        if (c.line == nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(out, "[w]Config value of 'procargs' cannot be written as it stands, not saved\n");
            EXPECT_EQ(dir.read("k.ini"), before) << "a failed write changes nothing";
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(dir.read("k.ini"), std::string(c.line) + "\r\ngt=\"90\"\r\n");
        std::map<std::string, std::string> back;
        ASSERT_TRUE(read_config(back, dir.file("k.ini").c_str()));
        EXPECT_EQ(back["procargs"], c.value);
    }
}

// The lists name what a save writes; every other line of the file is its
// owner's and stays as it stands, after the listed keys, whatever line ends
// it had. The maintained keys come from the file as it is now, not as the
// program read it at its start.
TEST_F(ConfigTest, WriteConfigKeepsLinesOfOtherKeys) {
    TempDir dir;
    args({"prog", "--config-file=" + dir.file("k.ini")});
    config()["httpd"] = "yes";     // as read at start-up
    config()["net-port"] = "8099";  // since removed from the file
    dir.write("k.ini",
              "\xEF\xBB\xBF# my station\r"
              "receiver=\"beast\"\r"
              "  mlat-server = 'mlat.example:31090' ; note\n"
              "\n"
              "receiver=\"second, shadowed\"\r\n"
              " host =\"old\"\r\n"
              "httpd=\"no\"\r\n"
              "log-rotate = 'a \"b\"' ; edited by hand\r\n"
              "httpd=\"shadowed\"\r\n"
              "just text\r\n"
              "=x\r\n"
              "self-kill=yes\r\n"
              "#receiver=\"commented\"");
    // mlat-server is not a key this save writes: the given value is ignored and the file's line
    // stays as it stood.
    ASSERT_EQ(write_config({{"receiver", "avr"}, {"mlat-server", "not an editable key"}}), 0);
    // Result traced: receiver first with its new value, then httpd and log-rotate from their first
    // lines, rewritten in the writer's quoting. Shadowed repeats are dropped, and so is host, a
    // key the save writes but was not given here. The byte-order mark goes, every kept line ends
    // in CR LF, and net-port is not brought back from the start-up map.
    EXPECT_EQ(dir.read("k.ini"),
              "receiver=\"avr\"\r\nhttpd=\"no\"\r\nlog-rotate='a \"b\"'\r\n"
              "# my station\r\n"
              "  mlat-server = 'mlat.example:31090' ; note\r\n"
              "\r\n"
              "just text\r\n"
              "=x\r\n"
              "self-kill=yes\r\n"
              "#receiver=\"commented\"\r\n");
    // Written again: nothing moves.
    const std::string once = dir.read("k.ini");
    ASSERT_EQ(write_config({{"receiver", "avr"}}), 0);
    EXPECT_EQ(dir.read("k.ini"), once);
}

TEST_F(ConfigTest, WriteConfigRefusesLineBreaks) {
    TempDir dir;
    args({"prog", "--config-file=" + dir.file("k.ini")});
    dir.write("k.ini", "host=\"old\"\r\n");
    // A value holding CR LF is refused, so the text after it never becomes a line of its own. The
    // key is named on stdout and the file keeps host as it was.
    std::map<std::string, std::string> values{{"receiver", "beast\r\nqorvkey=\"evil\""}, {"host", "h"}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_config(values), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("receiver"), std::string::npos);
    EXPECT_EQ(dir.read("k.ini"), "host=\"old\"\r\n");
}

TEST_F(ConfigTest, WriteConfigFailsWhenFileCannotBeOpened) {
    args({"prog", "--config-file=/nonexistent-dir/k.ini"});
    EXPECT_EQ(write_config({{"host", "h"}}), -1);
}

TEST_F(ConfigTest, WriteConfigKeepsFileMode) {
    TempDir dir;
    dir.write("k.ini", "host=\"old\"\r\n");
    ::chmod(dir.file("k.ini").c_str(), 0640);
    args({"prog", "--config-file=" + dir.file("k.ini")});
    ASSERT_EQ(write_config({{"host", "new"}}), 0);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("k.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir.read("k.ini"), "host=\"new\"\r\n");
}

TEST_F(ConfigTest, CheckConfigFile) {
    TempDir dir;
    std::string path = dir.file("k.ini");
    args({"prog", "--config-file=" + path});

    testing::internal::CaptureStdout();
    // A missing file gives false and a warning, yet config_writable ends true. With the file
    // present, config_writable follows write access to it. A missing directory gives false and
    // leaves config_writable false.
    config_writable = false;
    EXPECT_FALSE(check_config_file(true, false, false));
    EXPECT_TRUE(config_writable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[main][w]Config file " + path + " does not exist!\n");

    dir.write("k.ini", "");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(check_config_file(true, false, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(config_writable, ::access(path.c_str(), W_OK) == 0);

    args({"prog", "--config-file=/nonexistent-dir/k.ini"});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(check_config_file(false, false, true));
    EXPECT_FALSE(config_writable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[main][w]Config file /nonexistent-dir/k.ini cannot be created or updated!\n");
}

TEST_F(ConfigTest, CheckConfigFileExitsWhenTold) {
    args({"prog", "--config-file=/nonexistent-dir/k.ini"});
    // With all three flags set, the failure ends the process with status 255, so it runs under
    // EXPECT_EXIT.
    EXPECT_EXIT(check_config_file(true, true, true), testing::ExitedWithCode(255), "");
}
