// Remote commands on the satellite line: which words run what, how bytes
// become commands, and what happens to the rest of a read once one ran.
// Every action goes to a recorder; nothing reaches a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "satellite_fixture.h"
#include "support/test_support.h"

using namespace satellite_test;

namespace {

// Only exact, case-sensitive matches of the two words run anything and return 0. Each of them
// records exactly one action. A capital letter, a leading or trailing space, another word or an
// empty string returns 1 and records nothing.
TEST(SatelliteCommand, OnlyTheTwoExactWordsRunAnything) {
    SatelliteActionsScope scope;
    struct row {
        const char* text;
        int result;
        std::vector<std::string> actions;
    };
    const row rows[] = {
        {"shutdown", 0, {"run /sbin/shutdown -h now"}},
        {"restart", 0, {"run /sbin/shutdown -r now"}},
        {"Restart", 1, {}},
        {"restart ", 1, {}},
        {" shutdown", 1, {}},
        {"reboot", 1, {}},
        {"", 1, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // The log is cleared per row so each row's expected actions are compared alone, not with
        // leftovers from earlier rows.
        ActionLog::instance().clear();
        EXPECT_EQ(satellite_run_command(r.text), r.result);
        EXPECT_EQ(ActionLog::instance().entries(), r.actions);
    }
}

TEST(SatelliteCommand, ParserFindsCommandsBetweenAtAndSemicolon) {
    // 128 is the longest command the parser keeps whole; the last two rows show what a 129th byte
    // does.
    const std::string long128(128, 'a');
    struct row {
        const char* legend;
        std::string bytes;
        std::vector<std::string> commands;
    };
    const row rows[] = {
        {"one command", "@restart;", {"restart"}},
        {"bytes before the first @ are ignored", "xx;yy@restart;", {"restart"}},
        {"two in a row", "@a;@b;", {"a", "b"}},
        {"an @ inside a command is part of it", "@a@b;", {"a@b"}},
        {"bytes between commands are ignored", "@a;zz;@b;", {"a", "b"}},
        {"an empty command", "@;", {""}},
        {"not ended yet", "@restart", {}},
        {"newlines are characters too", "@re\nstart;", {"re\nstart"}},
        {"128 characters fit", "@" + long128 + ";", {long128}},
        // The 129th byte ends the command and is lost: the @ does not open
        // a new one, so what follows is outside any command.
        {"the 129th byte ends it and is lost", "@" + long128 + "@restart;", {long128}},
        {"then the next @ opens one again", "@" + long128 + "x;@b;", {long128, "b"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.legend);
        // A fresh parser per row, so no half-read command carries over from the previous row's
        // bytes.
        cSatelliteCommandParser p;
        std::vector<std::string> got;
        // push reports true on the byte that completes a command, and command() is read right
        // then, before any further byte is pushed.
        for (char c : r.bytes)
            if (p.push(static_cast<uint8_t>(c))) got.push_back(p.command());
        EXPECT_EQ(got, r.commands);
    }
}

// After a known word runs, a terminate action follows and the rest of that same read is not
// parsed. Unknown words in between run nothing. Example: "noise@hello;@restart;@shutdown;" gives
// the restart command and terminate, and the shutdown never shows.
TEST(SatelliteCommand, ARunCommandEndsTheProgramAndTheRestOfTheReadIsDropped) {
    SatelliteActionsScope scope;
    const std::string long128(128, 'x');
    struct row {
        const char* legend;
        std::vector<std::string> reads;
        std::vector<std::string> actions;
    };
    const row rows[] = {
        {"restart after noise and an unknown word",
         {"noise@hello;@restart;@shutdown;"},
         {"run /sbin/shutdown -r now", "terminate"}},
        {"shutdown", {"@shutdown;"}, {"run /sbin/shutdown -h now", "terminate"}},
        {"a command split over two reads", {"@shut", "down;"}, {"run /sbin/shutdown -h now", "terminate"}},
        {"the next read is taken again", {"@restart;junk", "@shutdown;"},
         {"run /sbin/shutdown -r now", "terminate", "run /sbin/shutdown -h now", "terminate"}},
        {"unknown words only", {"@hello;@RESTART;"}, {}},
        {"a command cut at 128 characters runs nothing", {"@" + long128 + "@restart;"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.legend);
        ActionLog::instance().clear();
        // One parser serves all reads of a row, so a command split across reads, like "@shut" then
        // "down;", is still completed.
        cSatelliteCommandParser p;
        // Once a run command has ended the program, only the rest of that read is dropped. The
        // next read is parsed as usual, as the row with "junk" shows.
        for (const std::string& read : r.reads)
            satellite_take_read(p, reinterpret_cast<const uint8_t*>(read.data()), read.size());
        EXPECT_EQ(ActionLog::instance().entries(), r.actions);
    }
}

TEST(SatelliteLine, DevicesThatCannotBeOpenedOrConfigured) {
    reset_world(1700000000);
    testing_support::TempDir dir;
    dir.write("plain", "not a terminal");
    const std::string missing = dir.file("no-such-device");
    // Counts descriptors 0 to 1023 that F_GETFD accepts. A closed descriptor makes fcntl return
    // -1.
    auto fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) ++n;
        return n;
    };
    const int before = fds();
    EXPECT_EQ(satellite_uart_open(missing.c_str()), -1);
    EXPECT_EQ(satellite_uart_open(dir.file("plain").c_str()), -1);
    // /dev/null opens but is not a terminal, so it is rejected like the plain file.
    EXPECT_EQ(satellite_uart_open("/dev/null"), -1);
    EXPECT_FALSE(satellite_uart_is_open());
    // The count matching before shows that failed opens leave no descriptor behind.
    EXPECT_EQ(fds(), before);  // what was opened is closed again

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // A pipe is no serial device, so configuring it must report a nonzero failure.
    EXPECT_NE(satellite_uart_configure(p[0], B9600, 20, 1), 0);
    ::close(p[0]);
    ::close(p[1]);
    restore_world();
}

// Letters map to 1 to 26 in either case, digits to 32 to 41, and anything else to 0. Decoding
// gives back the upper-case letter or the digit, so 'a' goes to 1 and back to 'A'.
TEST(SatelliteLine, CharacterCodes) {
    struct row {
        char c;
        uint8_t code;
        char back;
    };
    const row rows[] = {{'A', 1, 'A'}, {'Z', 26, 'Z'}, {'a', 1, 'A'}, {'z', 26, 'Z'}, {'0', 32, '0'},
                        {'9', 41, '9'}, {' ', 0, 0},   {'\0', 0, 0},  {'@', 0, 0},   {'[', 0, 0},
                        {'/', 0, 0},   {':', 0, 0},   {'`', 0, 0},   {'{', 0, 0},   {'\xc4', 0, 0}};
    for (const row& r : rows) {
        // Traced as a number, since '\0' and '\xc4' are not printable. The unsigned char cast
        // makes the latter show as 196, not negative.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(r.c)));
        EXPECT_EQ(satellite_char_code(r.c), r.code);
        EXPECT_EQ(satellite_code_char(satellite_char_code(r.c)), r.back);
    }
    // Code 27 decodes to '[', even though '[' itself encodes to 0. Codes 28, 31, 42, 63 and 255
    // decode to 0.
    EXPECT_EQ(satellite_code_char(27), '[');
    for (int code : {28, 31, 42, 63, 255}) EXPECT_EQ(satellite_code_char(static_cast<uint8_t>(code)), 0) << code;
}

}  // namespace
