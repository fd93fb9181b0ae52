/*
 * Checks the configuration registry: defaults and case-insensitive lookup, typed setters, the text
 * reader's results and messages, file and directory reading, and writing back. The fixture
 * registers the library components and resolves them. It then adds a TEST component whose section
 * has one option of each value type, plus the serial component, and CFG_applyDefaults fills every
 * option's storage. The helpers read that storage directly, so each checked value is what the
 * registry stored. TearDown unregisters components and sections, so every test starts from an
 * empty registry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/buf.h"
#include "core/net.h"
#include "core/relay.h"
#include "log_capture.h"
#include "radarcape/lib/filter.h"
#include "support/test_support.h"
#include "util/cfg.h"
#include "util/comp.h"
#include "util/serial.h"

namespace {

// Each helper casts the option's storage to the type the test expects; CFG_findOption dies on an
// unknown option, as the death test shows, so a mistyped name ends the test.
std::string str(const char* sect, const char* key) {
    return static_cast<const char*>(CFG_findOption(sect, key)->storage);
}
uint32_t num(const char* sect, const char* key) {
    return *static_cast<const uint32_t*>(CFG_findOption(sect, key)->storage);
}
bool flag(const char* sect, const char* key) {
    return *static_cast<const bool*>(CFG_findOption(sect, key)->storage);
}

// A section of every type, beside the library's own.
char g_name[8];
uint32_t g_count;
uint32_t g_port;
bool g_on;
double g_ratio;
// Only Count has an is-set flag. The reader sets it, an empty value clears it, and the writer
// comments Count out while it is clear.
bool g_countSet;
// Each row gives name, type, storage, is-set flag and buffer size for strings, then the defaults
// as string, integer, boolean and double.
cfg_option_t kTestOptions[] = {
    {"Name", CFG_VALUE_TYPE_STRING, g_name, nullptr, sizeof g_name, {"abc", 0, false, 0}, false},
    {"Count", CFG_VALUE_TYPE_INT, &g_count, &g_countSet, 0, {nullptr, 7, false, 0}, true},
    {"Port", CFG_VALUE_TYPE_PORT, &g_port, nullptr, 0, {nullptr, 80, false, 0}, false},
    {"On", CFG_VALUE_TYPE_BOOL, &g_on, nullptr, 0, {nullptr, 0, true, 0}, false},
    {"Ratio", CFG_VALUE_TYPE_DOUBLE, &g_ratio, nullptr, 0, {nullptr, 0, false, 0.5}, false},
};
// Section TEST with the five options above.
cfg_section_t kTestSection = {"TEST", nullptr, 5, kTestOptions};
// Only the section pointer is set, so the component brings options and no life-cycle functions.
const comp_desc_t kTestComp = {"TESTCOMP", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, &kTestSection, nullptr};

class Cfg : public ::testing::Test {
protected:
    void SetUp() override {
        COMP_register(&TB_comp);
        COMP_register(&RELAY_comp);
        COMP_register(&FILTER_comp);
        // Resolving orders the library components and pulls in their dependencies; TEST and SERIAL
        // are registered after it.
        COMP_resolve();
        COMP_register(&kTestComp);
        COMP_register(&SERIAL_comp);
        CFG_applyDefaults();
    }
    void TearDown() override {
        COMP_unregisterAll();
        CFG_unregisterAll();
    }
    testing_support::TempDir dir_;
};

// Section and key match in any case. Port is found in the second NETWORK section, so lookup goes
// past the first section with that name.
TEST_F(Cfg, DefaultsAndCaseInsensitiveLookup) {
    EXPECT_EQ(str("NETWORK", "Host"), "collector.brontel.invalid");
    EXPECT_EQ(num("network", "PORT"), 10004u);  // in the second NETWORK section
    EXPECT_EQ(num("NETWORK", "Timeout"), 1500u);
    EXPECT_TRUE(flag("FILTER", "CRC"));
    EXPECT_TRUE(flag("filter", "modesextsquitteronly"));
    EXPECT_TRUE(flag("FILTER", "SyncFilter"));
    const struct {
        const char* key;
        uint32_t value;
    } buffer[] = {{"StaticBacklog", 200}, {"DynamicBacklog", 1000}, {"DynamicIncrements", 1080},
                  {"GCInterval", 120},    {"GCLevel", 2}};
    for (const auto& b : buffer) {
        SCOPED_TRACE(b.key);
        EXPECT_EQ(num("BUFFER", b.key), b.value);
    }
    EXPECT_FALSE(flag("BUFFER", "History"));
    EXPECT_FALSE(flag("BUFFER", "GC"));
    EXPECT_EQ(num("DEVICE", "serial"), 0u);
    // After defaults, the serial option's is-set flag is clear.
    EXPECT_FALSE(*CFG_findOption("DEVICE", "serial")->isSet);
}

// Setters store the value but leave the is-set flag as it was; CFG_applyDefaults then writes the
// defaults back over the stored values.
TEST_F(Cfg, SettersStoreWithoutTouchingIsSet) {
    CFG_setString("test", "name", "0123456789abc");
    EXPECT_EQ(std::string(g_name), "0123456");  // cut to the buffer, terminated
    CFG_setInteger("TEST", "Count", 42);
    EXPECT_EQ(g_count, 42u);
    EXPECT_FALSE(g_countSet);
    CFG_setPort("TEST", "Port", 8080);
    CFG_setBoolean("TEST", "On", false);
    CFG_setDouble("TEST", "Ratio", 2.25);
    EXPECT_EQ(g_port, 8080u);
    EXPECT_FALSE(g_on);
    EXPECT_EQ(g_ratio, 2.25);
    CFG_applyDefaults();
    EXPECT_EQ(std::string(g_name), "abc");
    EXPECT_EQ(g_count, 7u);
}

using CfgDeathTest = Cfg;

// An unknown option ends the process with a message, and a setter of the wrong type fails an
// assertion on the option's type.
TEST_F(CfgDeathTest, MissingOptionAndWrongType) {
    EXPECT_DEATH(CFG_findOption("NETWORK", "Nope"), "Could not find option NETWORK.Nope");
    EXPECT_DEATH(CFG_setBoolean("TEST", "Count", true), "opt->type == CFG_VALUE_TYPE_BOOL");
    EXPECT_DEATH(CFG_setString("TEST", "On", "x"), "opt->type == CFG_VALUE_TYPE_STRING");
}

// Each case starts from defaults, with both report flags set. Result 1 means the text was
// accepted: unknown sections and keys, options outside a section and garbage after a number only
// warn. Syntax errors and rejected values give 0. Numbers must fit 32 bits without a sign, so -1,
// 4294967296 and a 19-digit value all fail, and a port must stay below 65536.
TEST_F(Cfg, ReaderMessages) {
    struct Case {
        const char* legend;
        const char* text;
        int result;
        const char* message;  // expected in the log, or "" for silence
    };
    const Case cases[] = {
        {"empty file", "", 1, ""},
        {"comments and blank lines", "# a\n; b\n\n[TEST]\n", 1, ""},
        {"last line without newline", "[TEST]\nCount = 5", 1, ""},
        {"header without ]", "[TEST\nCount = 5\n", 0, "FILE 'f', Line 1: ] expected before end of line"},
        {"text after ]", "[TEST] x\n", 0, "FILE 'f', Line 1: newline after ] expected"},
        {"unknown section", "[NOPE]\nx = 1\n", 1, "[WARN] [CFG] FILE 'f', Line 1: Section NOPE is unknown"},
        {"outside any section", "Count = 1\n", 1, "[WARN] [CFG] Line 1: Unexpected option outside any section"},
        {"no =", "[TEST]\nCount 5\n", 0, "FILE 'f', Line 2: '=' expected before end of line"},
        {"unknown key", "[TEST]\nWho = 5\n", 1, "[WARN] [CFG] FILE 'f', Line 2: Unknown key 'Who'"},
        {"string too long", "[TEST]\nName = 01234567\n", 0, "Value too long (max. length 7 expected)"},
        {"not a number", "[TEST]\nCount = x1\n", 0, "FILE 'f', Line 2: Number expected"},
        {"negative number", "[TEST]\nCount = -1\n", 0, "Number expected"},
        {"number above 32 bits", "[TEST]\nCount = 4294967296\n", 0, "Number expected"},
        {"19 digits", "[TEST]\nCount = 1234567890123456789\n", 0, "Number expected"},
        {"garbage after number", "[TEST]\nCount = 12ab\n", 1, "[WARN] [CFG] FILE 'f', Line 2: Garbage after number ignored"},
        {"port too big", "[TEST]\nPort = 65536\n", 0, "Port must be < 65536"},
        {"bad boolean", "[TEST]\nOn = yes\n", 0, "Boolean option has unexpected value 'yes'"},
        {"bad double", "[TEST]\nRatio = abc\n", 0, "Number expected"},
        {"crlf header", "[TEST]\r\nCount = 9\r\n", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        CFG_applyDefaults();
        LogCapture cap;
        EXPECT_EQ(CFG_parse("f", c.text, strlen(c.text),
                            CFG_READ_REPORT_UNKNOWN_SECTIONS | CFG_READ_REPORT_UNKNOWN_KEYS),
                  c.result);
        // An empty message demands a silent log.
        if (*c.message)
            EXPECT_NE(cap.all().find(c.message), std::string::npos) << cap.all();
        else
            EXPECT_EQ(cap.all(), "");
    }
}

// The section name matches in lower case. Spaces around '=' are dropped, but the inner space in
// 'hi you' stays. 0x10 reads as hex 16, and a leading 0 means octal, so 017 gives 15. FALSE
// matches in capitals, and 1.5e3 gives 1500.
TEST_F(Cfg, ReaderAssignsValues) {
    const char text[] =
        "[test]\n"
        "name   =   hi you\n"
        "Count = 0x10\n"
        "Port = 017\n"
        "On = FALSE\n"
        "Ratio = 1.5e3\n"
        "[NETWORK]\n"
        "Timeout = 250\n"
        "Port = 30005\n";
    // sizeof counts the terminating NUL, which is not part of the text.
    ASSERT_EQ(CFG_parse("f", text, sizeof text - 1, 0), 1);
    EXPECT_EQ(std::string(g_name), "hi you");
    EXPECT_EQ(g_count, 16u);
    // Unlike the setters, the reader sets the is-set flag.
    EXPECT_TRUE(g_countSet);
    EXPECT_EQ(g_port, 15u);
    EXPECT_FALSE(g_on);
    EXPECT_EQ(g_ratio, 1500.0);
    EXPECT_EQ(num("NETWORK", "Timeout"), 250u);
    EXPECT_EQ(num("NETWORK", "Port"), 30005u);

    // An empty value restores the default and clears the flag.
    const char reset[] = "[TEST]\nCount =\n";
    ASSERT_EQ(CFG_parse("f", reset, sizeof reset - 1, 0), 1);
    EXPECT_EQ(g_count, 7u);
    EXPECT_FALSE(g_countSet);
}

// A value that fails to parse leaves the stored 99 in place by default, while
// CFG_READ_RESET_ON_ERROR puts the default 7 back instead; both parses return 0.
TEST_F(Cfg, FailedValueKeepsOrResetsByRequest) {
    LogCapture cap;
    CFG_setInteger("TEST", "Count", 99);
    const char text[] = "[TEST]\nCount = nope\n";
    EXPECT_EQ(CFG_parse("f", text, sizeof text - 1, 0), 0);
    EXPECT_EQ(g_count, 99u);
    EXPECT_EQ(CFG_parse("f", text, sizeof text - 1, CFG_READ_RESET_ON_ERROR), 0);
    EXPECT_EQ(g_count, 7u);
}

// An empty file and one without a final newline both read. A missing file returns 0 and logs the
// open error, with the system's reason after the colon.
TEST_F(Cfg, FileReaderMapsFiles) {
    LogCapture cap;
    dir_.write("empty.conf", "");
    EXPECT_EQ(CFG_readFile(dir_.file("empty.conf").c_str(), 0), 1);
    dir_.write("a.conf", "[TEST]\nCount = 3");
    EXPECT_EQ(CFG_readFile(dir_.file("a.conf").c_str(), 0), 1);
    EXPECT_EQ(g_count, 3u);
    EXPECT_EQ(CFG_readFile(dir_.file("missing.conf").c_str(), 0), 0);
    EXPECT_NE(cap.err().find("[ERROR] [CFG] Could not open '" + dir_.file("missing.conf") + "': "),
              std::string::npos);
}

// Only the two files whose names begin with a number and end in .conf are read. 9-early comes
// before 10-late, so the order is by number, not by text, where '10' would sort first. Count
// therefore ends at 10, and Name keeps 'nine', which 10-late does not set.
TEST_F(Cfg, DirectoryReaderTakesNumberedConfFilesInOrder) {
    LogCapture cap;
    dir_.write("10-late.conf", "[TEST]\nCount = 10\n");
    dir_.write("9-early.conf", "[TEST]\nCount = 9\nName = nine\n");
    dir_.write("x-skip.conf", "[TEST]\nCount = 1\n");
    dir_.write("5.txt", "[TEST]\nCount = 2\n");
    EXPECT_EQ(CFG_readDirectory(dir_.path().c_str(), 0), 1);
    EXPECT_EQ(g_count, 10u);
    EXPECT_EQ(std::string(g_name), "nine");

    dir_.write("1-bad.conf", "[TEST\n");
    // With CFG_READ_STOP_AT_FAILED_FILE, the broken 1-bad.conf makes the call return 0.
    EXPECT_EQ(CFG_readDirectory(dir_.path().c_str(), CFG_READ_STOP_AT_FAILED_FILE), 0);
    // A directory that does not exist returns 0 with a warning on standard output, not an error.
    EXPECT_EQ(CFG_readDirectory((dir_.path() + "/none").c_str(), 0), 0);
    EXPECT_NE(cap.out().find("[WARN] [CFG] Could not traverse path '" + dir_.path() + "/none'"),
              std::string::npos);
}

// Count is set through a setter, which leaves its is-set flag clear, so it is written as the
// commented line '; Count = '. Reading the file back therefore skips it, and Count stays at its
// default 7. Doubles are written with six decimals, so 0.25 becomes 0.250000.
TEST_F(Cfg, WriterRoundTrip) {
    CFG_setString("TEST", "Name", "x y");
    CFG_setInteger("TEST", "Count", 12);
    CFG_setBoolean("FILTER", "SyncFilter", false);
    CFG_setDouble("TEST", "Ratio", 0.25);
    CFG_setString("NETWORK", "Host", "127.0.0.1");
    std::string path = dir_.file("out.conf");
    ASSERT_EQ(CFG_writeFile(path.c_str()), 1);
    std::string text = testing_support::read_file(path);
    // The first 57 characters are the NETWORK block with its three options and the blank lines
    // after it.
    EXPECT_EQ(text.substr(0, 57), "[NETWORK]\nTimeout = 1500\nHost = 127.0.0.1\nPort = 10004\n\n\n");
    EXPECT_NE(text.find("[DEVICE]\n; serial = \n"), std::string::npos);
    EXPECT_NE(text.find("[TEST]\nName = x y\n; Count = \nPort = 80\nOn = true\nRatio = 0.250000\n"),
              std::string::npos);

    CFG_applyDefaults();
    ASSERT_EQ(CFG_readFile(path.c_str(), CFG_READ_REPORT_UNKNOWN_KEYS), 1);
    EXPECT_EQ(std::string(g_name), "x y");
    EXPECT_EQ(g_count, 7u);  // commented out while its is-set flag is clear
    EXPECT_FALSE(flag("FILTER", "SyncFilter"));
    EXPECT_EQ(g_ratio, 0.25);
    EXPECT_EQ(str("NETWORK", "Host"), "127.0.0.1");

    // The section name matches in any case, and only that section is written.
    ASSERT_EQ(CFG_writeSection(dir_.file("one.conf").c_str(), "filter"), 1);
    EXPECT_EQ(testing_support::read_file(dir_.file("one.conf")),
              "[FILTER]\nCRC = true\nModeSExtSquitterOnly = true\nSyncFilter = false\n");
}

// Both writers return 0 for a path inside a missing directory, each with its own message on
// standard error.
TEST_F(Cfg, WriterReportsUnwritablePath) {
    LogCapture cap;
    std::string path = dir_.path() + "/no/such/dir.conf";
    EXPECT_EQ(CFG_writeFile(path.c_str()), 0);
    EXPECT_NE(cap.err().find("[ERROR] [CFG] Could not write configuration file '" + path + "': "),
              std::string::npos);
    EXPECT_EQ(CFG_writeSection(path.c_str(), "TEST"), 0);
    EXPECT_NE(cap.err().find("Could not open configuration file '" + path + "' for writing"),
              std::string::npos);
}

}  // namespace
