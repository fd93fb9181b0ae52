// The log writer's last guard, as a pure function of the captured chunk.
#include <gtest/gtest.h>

#include <string>

#include "foundation/output_filter.h"
#include "foundation/util.h"

// What the log and the console get is UTF-8 whatever came: a terminal or a
// reader of the file set for 8-bit controls acts on a raw byte 0x80 to 0x9F
// (0x9B opens a control sequence, 0x85 ends the line) as on U+009B.
TEST(LogText, ControlCharactersAndBytesThatAreNotUtf8BecomeQuestionMarks) {
    struct Case {
        const char* legend;
        std::string chunk;
        std::string written;
    };
    const Case cases[] = {
        {"a plain line", "[main][i]Terminated successfully\n", "[main][i]Terminated successfully\n"},
        {"TAB stays", "Found\t\t0 device(s)\n", "Found\t\t0 device(s)\n"},
        {"a CR LF end stays", "A,4840D6,,\r\n", "A,4840D6,,\r\n"},
        {"UTF-8 stays, up to four bytes long", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9\n",
         "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x9B\xA9\n"},
        {"a Latin-1 letter", "caf\xE9\n", "caf?\n"},
        {"raw 8-bit CSI and NEL", "[e]x\x9B" "2J\x85y\r\n", "[e]x?2J?y\r\n"},
        {"a continuation byte of a valid sequence stays", "\xC3\x9B\xC3\x85\n", "\xC3\x9B\xC3\x85\n"},
        {"a sequence cut at the chunk's end", "ab\xE2\x82", "ab??"},
        {"a sequence cut before the line end", "ab\xF0\x9F\x9B\n", "ab???\n"},
        {"overlong NUL, surrogate, past U+10FFFF", "\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80\n",
         "?? ??? ????\n"},
        {"TAB beside a byte that is not UTF-8", "\t\xFF\t\n", "\t?\t\n"},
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

// Any two bytes between text of the line: what is written is UTF-8 through
// and through, with no control but TAB before the line's own end.
TEST(LogText, AlwaysUtf8WithoutControls) {
    for (unsigned first = 1; first < 256; ++first) {
        for (unsigned second = 1; second < 256; ++second) {
            SCOPED_TRACE("bytes " + std::to_string(first) + ", " + std::to_string(second));
            const std::string chunk = {'a', static_cast<char>(first), static_cast<char>(second), '\xBF', '\r', '\n'};
            const std::string out = output_filter_detail::log_text(chunk.c_str());
            ASSERT_GE(out.size(), 2u);
            ASSERT_EQ(out.substr(out.size() - 2), "\r\n");
            const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
            for (size_t i = 0; i < out.size();) {
                const size_t n = util::utf8_sequence(p + i, out.size() - i);
                ASSERT_NE(n, 0u) << "at " << i;
                if (i < out.size() - 2 && p[i] != '\t') {
                    ASSERT_EQ(util::control_sequence(p + i, n), 0u) << "at " << i;
                }
                i += n;
            }
        }
    }
}
