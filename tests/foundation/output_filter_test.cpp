// The log writer's last guard, as a pure function of the captured chunk.
#include <gtest/gtest.h>

#include <string>

#include "foundation/output_filter.h"

TEST(LogText, ControlCharactersBecomeQuestionMarks) {
    struct Case {
        const char* legend;
        std::string chunk;
        std::string written;
    };
    const Case cases[] = {
        {"a plain line", "[main][i]Terminated successfully\n", "[main][i]Terminated successfully\n"},
        {"TAB stays", "Found\t\t0 device(s)\n", "Found\t\t0 device(s)\n"},
        {"a CR LF end stays", "A,4840D6,,\r\n", "A,4840D6,,\r\n"},
        {"UTF-8 stays, bytes that are not UTF-8 too", "Z\xC3\xBCrich caf\xE9\n", "Z\xC3\xBCrich caf\xE9\n"},
        {"a chunk cut before its end", "xxxx", "xxxx"},
        {"an empty chunk", "", ""},
        {"window title", "[feed][i]1.2\x1b]0;owned\x07\n", "[feed][i]1.2?]0;owned?\n"},
        {"clear screen and cursor home", "\x1b[2J\x1b[H[main][i]x\n", "?[2J?[H[main][i]x\n"},
        {"a CR that would overwrite the line", "[feed][i]x\r[main][i]Terminated successfully\n",
         "[feed][i]x?[main][i]Terminated successfully\n"},
        {"a CR ending a cut chunk", "abc\r", "abc?"},
        {"a lone LF at the start is the whole line", "\n", "\n"},
        {"backspace, form feed, vertical tab, NUL's neighbours", "a\x08\x0c\x0b\x01\x1f" "b\n", "a?????b\n"},
        {"DEL", "a\x7f" "b\n", "a?b\n"},
        {"U+009B (CSI) and U+0085 (NEL)", "\xC2\x9B" "2J\xC2\x85x\n", "?2J?x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(output_filter_detail::log_text(c.chunk.c_str()), c.written);
    }
}
