// The sign-up wizard's pure parts: reading answers, the checks of e-mail
// addresses and numbers, the queries and the reading of the service's
// answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/signup_request.h"
#include "app/signup_wizard.h"
#include "foundation/config.h"
#include "foundation/resolver.h"
#include "foundation/util.h"
#include "support/command_line.h"

namespace {

// Answers come from a temporary file holding `text`.
class AnswerStream {
public:
    // The text is written and then rewound before the file goes to the wizard, so the first read
    // starts at its first character; without the rewind the reader would start at end of file and
    // see no input at all.
    explicit AnswerStream(const std::string& text) : file_(std::tmpfile()) {
        std::fwrite(text.data(), 1, text.size(), file_);
        std::rewind(file_);
        signup_set_streams(file_, nullptr);
    }
    // The wizard's streams are cleared before the file is closed, so the wizard never holds a FILE
    // that has already been closed.
    ~AnswerStream() {
        signup_set_streams(nullptr, nullptr);
        std::fclose(file_);
    }
    // What is left unread.
    std::string rest() {
        std::string out;
        // Reads from wherever the answer reader stopped, one byte at a time up to end of file.
        // After "yes\nno\n" has been answered, for example, the result is "no\n".
        for (int c; (c = std::getc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

private:
    // Owned by this object from the constructor until the destructor closes it.
    FILE* file_;
};

TEST(SignupAnswers, ReadAnswer) {
    struct Case {
        const char* legend;
        std::string input;
        // The buffer size in bytes, terminator included. At 10, "nine characters fit" keeps all of
        // "123456789", while the 11-character line is refused.
        size_t size;
        // Used only when the line is empty. At size 4, "abcdef" is cut to "abc" so the terminator
        // still fits.
        const char* def;
        int result;
        // When this is null, the buffer's contents are not checked, as for the 3000-character line
        // read into 200 bytes.
        const char* answer;
        const char* rest;
    } cases[] = {
        {"plain line", "yes\nno\n", 10, nullptr, 0, "yes", "no\n"},
        {"trailing blanks and CR trimmed", "yes \t\r\nx\n", 10, nullptr, 0, "yes", "x\n"},
        {"leading blanks stay", "  yes\n", 10, nullptr, 0, "  yes", ""},
        {"last line without a newline", "yes", 10, nullptr, 0, "yes", ""},
        {"empty line without default", "\nyes\n", 10, nullptr, kAnswerEmpty, "", "yes\n"},
        {"blank line is empty", " \t\r\n", 10, nullptr, kAnswerEmpty, "", ""},
        {"empty line takes the default", "\n", 10, "yes", 0, "yes", ""},
        {"default cut to the buffer", "\n", 4, "abcdef", 0, "abc", ""},
        {"end of input", "", 10, "yes", kAnswerEnd, "", ""},
        {"nine characters fit", "123456789\nnext\n", 10, nullptr, 0, "123456789", "next\n"},
        {"blanks past the buffer are trimmed anyway", "123456789   \r\nnext\n", 10, nullptr, 0, "123456789",
         "next\n"},
        {"an 11-character line is refused whole", "no        x\nyes\n", 10, nullptr, kAnswerRefused, "no",
         "yes\n"},
        {"a long line is read to its end", std::string(3000, 'a') + "\nyes\n", 200, nullptr, kAnswerRefused,
         nullptr, "yes\n"},
        {"a double quote is refused", "a\"b\nyes\n", 10, nullptr, kAnswerRefused, "a\"b", "yes\n"},
        {"a NUL is refused", std::string("ab\0c\nyes\n", 9), 10, nullptr, kAnswerRefused, "ab", "yes\n"},
        // A control character would end up inside a configuration value.
        {"a CR inside is refused", "a\rb\nyes\n", 10, nullptr, kAnswerRefused, "a\rb", "yes\n"},
        {"a tab inside is refused", "a\tb \nyes\n", 10, nullptr, kAnswerRefused, "a\tb", "yes\n"},
        {"an escape sequence is refused", "\x1b[2J\nyes\n", 10, nullptr, kAnswerRefused, "\x1b[2J", "yes\n"},
        {"a DEL is refused", "a\x7f\nyes\n", 10, nullptr, kAnswerRefused, "a\x7f", "yes\n"},
        {"control characters among the trailing ones are trimmed", "yes\r\x01 \r\nno\n", 10, nullptr, 0, "yes",
         "no\n"},
        {"size one keeps nothing", "\n", 1, nullptr, kAnswerEmpty, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        AnswerStream in(c.input);
        // Eight guard bytes of 'Z' follow the stated size, so a write past the buffer shows up as
        // a changed byte at buf[c.size].
        std::vector<char> buf(c.size + 8, 'Z');
        // Cases with size 10 go through read_answer, which takes no size, and the rest through
        // read_answer_n. The checks below hold both to the same bound, c.size.
        int r = c.size == 10 ? read_answer(buf.data(), c.def) : read_answer_n(buf.data(), c.size, c.def);
        EXPECT_EQ(r, c.result);
        if (c.answer) {
            EXPECT_STREQ(buf.data(), c.answer);
        }
        // The answer is at most c.size - 1 characters, leaving room for the terminator.
        EXPECT_LT(std::string(buf.data()).size(), c.size);
        EXPECT_EQ(buf[c.size], 'Z');  // nothing written past the buffer
        EXPECT_EQ(in.rest(), c.rest);
    }
}

// Accepted addresses have exactly one '@' and a non-empty part before it, and case does not
// matter. The a@bcd / a@bc pair marks the shortest accepted form among these cases.
TEST(SignupAnswers, EmailCheck) {
    struct Case {
        const char* text;
        int valid;
    } cases[] = {
        {"user@example.com", 1}, {"a@bcd", 1},       {"a@bc", 0},       {"@example.com", 0},
        {"user", 0},             {"a@b@example.com", 0}, {"", 0},       {"User@Example.COM", 1},
        {"u+tag@x.org", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(signup_email_valid(c.text), c.valid);
    }
}

// Both bounds are inclusive (65535 with max 65535, -2000 with min -2000). A leading blank and a
// '+' sign are accepted. Trailing text, an inner blank, hex and a value too large for long are all
// refused.
TEST(SignupAnswers, WholeIntegers) {
    struct Case {
        const char* text;
        long min, max;
        bool ok;
        long value;
    } cases[] = {
        {"30005", 1, 65535, true, 30005},   {"65535", 1, 65535, true, 65535},
        {"70000", 1, 65535, false, 0},      {"0", 1, 65535, false, 0},
        {"30005x", 1, 65535, false, 0},     {"", 1, 65535, false, 0},
        {"-", 1, 65535, false, 0},          {" 7", 1, 7, true, 7},
        {"-2000", -2000, 30000, true, -2000}, {"-2001", -2000, 30000, false, 0},
        {"30000", -2000, 30000, true, 30000}, {"99999999999999999999", -2000, 30000, false, 0},
        {"1 2", 1, 7, false, 0},            {"+3", 1, 7, true, 3},
        {"0x3", 0, 7, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeded so that a refused parse can be shown to leave the output exactly as it was.
        long v = -12345;
        EXPECT_EQ(signup_parse_integer(c.text, c.min, c.max, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -12345);
    }
}

TEST(SignupAnswers, DecimalDegrees) {
    struct Case {
        const char* text;
        bool ok;
        float value;
    } cases[] = {
        {"51.4700", true, 51.47f},
        {"-0.4543", true, -0.4543f},
        {"+8.56", true, 8.56f},
        {"45", true, 45.0f},
        {".5", true, 0.5f},
        {"179.9990000", true, 179.999f},
        {"1.123456789", true, 1.1234567f},  // the parser reads 7 fraction digits
        {"1O", false, 0},                   // a letter O, not a zero
        {"12.3.4", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {".", false, 0},
        {"4 5", false, 0},
        {"1e3", false, 0},
        // Would wrap into a small, plausible value in the fast parser.
        {"429.4967296", false, 0},
        {"123456789012", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compared only on success, so a refused parse may leave any value here.
        float v = -999;
        EXPECT_EQ(signup_parse_decimal(c.text, &v), c.ok);
        if (c.ok) {
            // Allows a few units in the last place, so 1.123456789 read to seven fraction digits
            // matches 1.1234567f.
            EXPECT_FLOAT_EQ(v, c.value);
        }
    }
}

TEST(SignupRequest, QueryEncoding) {
    signup_query_t q;
    // Numbers are written as integers, and add_degrees writes four fraction digits (51.47f gives
    // "51.4700"). In the email, '+' becomes %2B, while '@', '-', '_', '~' and '.' are kept as they
    // are.
    q.add("action", "register")
        .add("code", "KJFK")
        .add("email", "jane+feeder@ex-ample.co_uk~")
        .add("rx", 4L)
        .add("altitude", -2000L)
        .add_degrees("latitude", 51.47f)
        .add_degrees("longitude", -0.4543f);
    EXPECT_EQ(q.text(),
              "action=register&code=KJFK&email=jane%2Bfeeder@ex-ample.co_uk~&rx=4&altitude=-2000&latitude=51.4700&"
              "longitude=-0.4543");

    struct Case {
        std::string in, out;
    } cases[] = {
        {"a&rx=9#x", "a%26rx%3D9%23x"},
        {"a b/c?d", "a%20b%2Fc%3Fd"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\0\n", 2), "%00%0A"},
        {"%41", "%2541"},
    };
    // Reserved characters are encoded byte by byte in uppercase hex, including both UTF-8 bytes of
    // the accented letter (C3 A9). '%' itself becomes %25, so "%41" is never read back as 'A'.
    for (const Case& c : cases) {
        // Traced by the expected output, because some inputs hold a NUL or a newline.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(signup_percent_encode(c.in), c.out);
    }
}

// Without a port the setting gives 80. A port must lie between 1 and 65535 and be digits only, and
// the host part must not be empty.
TEST(SignupRequest, HostSetting) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"signup.example.net", true, "signup.example.net", 80},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:80x", false, "", 0},
        {":80", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeded so that a refused setting can be shown to leave the host untouched. The port is
        // not checked on failure.
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(signup_split_host(c.text, &host, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
        }
    }
}

// An empty body is kEmpty, and a body that is not JSON is kNotJson, bare "success" included. A
// JSON reply whose result is not exactly "success", compared case by case, counts as kRefused.
// skey_ok needs 16 characters with no blank, quote or control character, and a line break inside
// the key comes back as '?'.
TEST(SignupRequest, Replies) {
    struct Case {
        const char* legend;
        std::string body;
        signup_reply_t::kind_t kind;
        const char* info;
        const char* skey;
        bool skey_ok;
        const char* summary;
    } cases[] = {
        {"empty", "", signup_reply_t::kEmpty, "", "", false, ""},
        {"not JSON", "<html>busy</html>", signup_reply_t::kNotJson, "", "", false, ""},
        {"bare text", "success", signup_reply_t::kNotJson, "", "", false, ""},
        {"success", R"({"result":"success","info":"Welcome","skey":"0123456789ABCDEF","apt":{"summary":"EGLL"}})",
         signup_reply_t::kSuccess, "Welcome", "0123456789ABCDEF", true, "EGLL"},
        {"refusal", R"({"result":"error","info":"Bad email"})", signup_reply_t::kRefused, "Bad email", "", false,
         ""},
        {"no result", R"({"info":"?"})", signup_reply_t::kRefused, "?", "", false, ""},
        {"result of another case", R"({"result":"SUCCESS"})", signup_reply_t::kRefused, "", "", false, ""},
        {"control characters replaced", "{\"result\":\"success\",\"info\":\"a\\u001b[2Jb\\nc\"}",
         signup_reply_t::kSuccess, nullptr, "", false, ""},
        {"short key", R"({"result":"success","skey":"0123456789ABCDE"})", signup_reply_t::kSuccess, "",
         "0123456789ABCDE", false, ""},
        {"key with a blank", R"({"result":"success","skey":"0123456789 ABCDE"})", signup_reply_t::kSuccess, "",
         "0123456789 ABCDE", false, ""},
        {"key with a quote", R"({"result":"success","skey":"0123456789'ABCDE"})", signup_reply_t::kSuccess, "",
         "0123456789'ABCDE", false, ""},
        {"key with a line break", R"({"result":"success","skey":"0123456789\nABCDE"})",
         signup_reply_t::kSuccess, "", "0123456789?ABCDE", false, ""},
        {"apt not an object", R"({"result":"success","apt":"x"})", signup_reply_t::kSuccess, "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case starts from its own body, so nothing carries over between cases.
        signup_reply_t r = signup_read_reply(c.body);
        EXPECT_EQ(r.kind, c.kind);
        if (c.info) {
            EXPECT_EQ(r.info, c.info);
        }
        EXPECT_EQ(r.skey, c.skey);
        EXPECT_EQ(r.skey_ok, c.skey_ok);
        EXPECT_EQ(r.summary, c.summary);
        // Checks the three fields together: no byte below 32 and no DEL survives in info, skey or
        // summary, whatever the body held.
        for (char ch : r.info + r.skey + r.summary) {
            EXPECT_GE(static_cast<unsigned char>(ch), 32u);
            EXPECT_NE(ch, '\x7f');
        }
    }
}

// Nothing is looked up or sent for a URL over the limit or a host setting
// of the wrong form: no resolver query, no ping.
TEST(SignupRequest, UnsendableRequestsCountAsNoAnswer) {
    // Static, so the lambda below reaches it without capturing anything. It is set to zero here
    // because a static keeps its value across repeated runs of the test.
    static int lookups = 0;
    lookups = 0;
    set_host_lookup([](const char*) {
        ++lookups;
        return std::vector<in_addr_t>();
    });
    // Every command the code would have run, a ping for example, is recorded here instead of being
    // run.
    std::vector<std::string> commands;
    util::set_command_runner([&](const char* command, int* status) {
        commands.push_back(command);
        if (status) *status = 1;
        return std::string();
    });
    set_dns_ping_mode(0);
    struct Case {
        const char* legend;
        std::string host;
        std::string query;
    } cases[] = {
        {"URL over 2047 characters", "signup.invalid", "action=check&email=" + std::string(2000, 'a')},
        {"host setting with port 0", "signup.invalid:0", "action=check"},
        {"host setting with an empty host", ":8080", "action=check"},
    };
    testing_support::CommandLine line;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // The host setting is read from the program's arguments, so each case replaces them before
        // the fetch.
        line.set({"kestrad", "--signup-host=" + c.host});
        // An empty result is how a request that got no answer appears.
        EXPECT_EQ(signup_fetch(c.query), "");
        // Checked after every case, so a lookup or a command in any one case is reported under
        // that case's trace.
        EXPECT_EQ(lookups, 0);
        EXPECT_TRUE(commands.empty());
    }
    util::set_command_runner(nullptr);
    set_host_lookup(nullptr);
    libcommon_impl::ArgsData::instance()->reset();
}

}  // namespace
