/*
 * Tests the host resolver in three parts: parsing of ping's first output line, the check that
 * limits ping to plain host names, and the order in which resolve_host tries a dotted address, the
 * library lookup and ping. The library lookup is replaced by table_lookup, which answers from
 * g_hosts and counts its calls in g_lookups. Ping is replaced by a FakePing whose reply is set per
 * case and whose calls() text collects the argument line of each run. The fixture empties the
 * table, zeroes the counter and restores mode 0 before each test, and detaches the lookup
 * afterwards, so no case sees another's state.
 */
#include "foundation/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_ping.h"

namespace {

// The host table behind the library lookup in these tests.
std::map<std::string, std::vector<std::string>> g_hosts;
// Counts calls to table_lookup, so a test can prove that the library was never asked.
int g_lookups = 0;

// Returns every listed address of the name, converted with inet_addr, or an empty vector when the
// name is absent; the empty result is how the library reports an unknown name.
std::vector<in_addr_t> table_lookup(const char* name) {
    ++g_lookups;
    std::vector<in_addr_t> out;
    auto it = g_hosts.find(name);
    if (it != g_hosts.end())
        for (const auto& a : it->second) out.push_back(inet_addr(a.c_str()));
    return out;
}

class Resolver : public ::testing::Test {
protected:
    // Mode 0 asks the library first and uses ping only as a fallback, as LibraryModeOrder shows.
    void SetUp() override {
        g_hosts.clear();
        g_lookups = 0;
        set_host_lookup(table_lookup);
        set_dns_ping_mode(0);
    }
    // Clearing the hook and the mode keeps later tests from calling table_lookup against a stale
    // table.
    void TearDown() override {
        set_host_lookup(nullptr);
        set_dns_ping_mode(0);
    }
    // The fake lives for the whole test, so its call log keeps growing across cases; the tests
    // compare it against a saved copy.
    FakePing ping_;
};

in_addr_t addr(const char* text) { return inet_addr(text); }

}  // namespace

TEST(PingOutput, Parsing) {
    struct Case {
        const char* legend;
        std::string text;
        const char* expect;  // NULL: unresolved
    };
    const Case cases[] = {
        {"usual first line", "PING example.net (10.0.0.5) 56(84) bytes of data.", "10.0.0.5"},
        {"busybox form", "PING example.net (192.168.1.20): 56 data bytes", "192.168.1.20"},
        {"ping's own error", "ping: unknown host example.net", nullptr},
        {"empty", "", nullptr},
        {"lower case", "ping example.net (10.0.0.5)", nullptr},
        {"no bracket", "PING example.net 10.0.0.5", nullptr},
        {"no closing bracket", "PING example.net (10.0.0.5", nullptr},
        {"closing bracket too close", "PING a (1.2)", nullptr},
        {"not an address", "PING a (somewhere.net)", nullptr},
        {"bracket before position 5", "PING(1.2.3.4) x", nullptr},
        {"name with brackets", "PING (x) (1.2.3.4)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(parse_ping_output(c.text), c.expect ? addr(c.expect) : INADDR_NONE);
    }
}

// The accepted cases use letters, digits, dots, dashes and underscores, up to 253 characters. An
// empty name, 254 characters, blanks, quotes, slashes, a dollar sign, a line feed, a leading dash
// and non-ASCII bytes are all refused, and for each refusal ping must not run at all.
TEST_F(Resolver, PingOnlyForPlainHostNames) {
    struct Case {
        const char* legend;
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"host name", "feed.example-1.net", true},
        {"underscore", "my_host", true},
        {"single character", "a", true},
        {"253 characters", std::string(253, 'a'), true},
        {"254 characters", std::string(254, 'a'), false},
        {"empty", "", false},
        {"quote", "x';touch /tmp/pwned;'", false},
        {"blank", "a b", false},
        {"leading dash", "-f", false},
        {"dollar", "$(id)", false},
        {"slash", "a/b", false},
        {"line feed", "a\nb", false},
        {"non-ASCII", "\xc3\xa9t\xc3\xa9", false},
    };
    // The reply names "x" whatever was asked, so the check shows that only the bracketed address
    // is used and not the name.
    ping_.reply(FakePing::line_for("x", "10.9.8.7"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(is_plain_host_name(c.name.c_str()), c.plain);
        // A snapshot of the log, so that each case checks only the command it added itself.
        std::string before = ping_.calls();
        in_addr_t got = resolve_by_ping(c.name.c_str());
        if (c.plain) {
            EXPECT_EQ(got, addr("10.9.8.7"));
            // A plain name runs ping once, with "-c 1" and the name as the only arguments.
            EXPECT_EQ(ping_.calls(), before + "-c 1 " + c.name + "\n");
        } else {
            EXPECT_EQ(got, INADDR_NONE);
            EXPECT_EQ(ping_.calls(), before);  // ping never ran
        }
    }
    // A null pointer is not a plain name either.
    EXPECT_FALSE(is_plain_host_name(nullptr));
}

// A dotted address is converted directly in both modes, with no library call and no ping.
TEST_F(Resolver, DottedAddressesNeverRunAnything) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        set_dns_ping_mode(mode);
        EXPECT_EQ(resolve_host("10.1.2.3"), addr("10.1.2.3"));
        EXPECT_EQ(resolve_host("127.0.0.1"), addr("127.0.0.1"));
    }
    EXPECT_EQ(ping_.calls(), "");
    EXPECT_EQ(g_lookups, 0);
}

TEST_F(Resolver, LibraryModeOrder) {
    struct Case {
        const char* legend;
        std::vector<std::string> table;  // the library's answer
        std::string ping;                // ping's output
        const char* expect;              // NULL: unresolved
        bool ping_runs;
    };
    const Case cases[] = {
        {"library answer", {"10.0.0.1"}, "", "10.0.0.1", false},
        {"unknown to the library: ping", {}, FakePing::line_for("n", "10.0.0.2"), "10.0.0.2", true},
        {"neither", {}, "ping: unknown host n\n", nullptr, true},
        {"library gives all bits set: ping", {"255.255.255.255"}, FakePing::line_for("n", "10.0.0.3"), "10.0.0.3",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        g_hosts["name.example"] = c.table;
        ping_.reply(c.ping);
        std::string before = ping_.calls();
        EXPECT_EQ(resolve_host("name.example"), c.expect ? addr(c.expect) : INADDR_NONE);
        // Comparing the log against the snapshot checks whether ping was consulted, in addition to
        // the answer itself.
        EXPECT_EQ(ping_.calls() != before, c.ping_runs);
    }
    // The dotted text of all bits set is a name, not an address.
    ping_.reply("");
    std::string before = ping_.calls();
    // inet_addr turns this text into INADDR_NONE, so it takes the name path through ping, and the
    // empty reply leaves it unresolved.
    EXPECT_EQ(resolve_host("255.255.255.255"), INADDR_NONE);
    EXPECT_NE(ping_.calls(), before);
}

// A name with several addresses must reach each of them over repeated calls, while a name with one
// address always gives that address.
TEST_F(Resolver, EveryAddressOfANameIsUsed) {
    g_hosts["three.example"] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    g_hosts["one.example"] = {"10.0.1.1"};
    std::set<in_addr_t> seen;
    // The loop stops as soon as all three addresses are seen. The limit of 300 keeps the test
    // finite whether the pick rotates or is random.
    for (int i = 0; i < 300 && seen.size() < 3; ++i) seen.insert(resolve_host("three.example"));
    EXPECT_EQ(seen, (std::set<in_addr_t>{addr("10.0.0.1"), addr("10.0.0.2"), addr("10.0.0.3")}));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(resolve_host("one.example"), addr("10.0.1.1"));
    EXPECT_EQ(ping_.calls(), "");
}

TEST_F(Resolver, PingModeSkipsTheLibrary) {
    g_hosts["known.example"] = {"10.0.0.1"};
    set_dns_ping_mode(1);
    ping_.reply(FakePing::line_for("known.example", "10.0.0.9"));
    EXPECT_EQ(resolve_host("known.example"), addr("10.0.0.9"));
    EXPECT_EQ(g_lookups, 0);
    EXPECT_EQ(ping_.calls(), "-c 1 known.example\n");
    EXPECT_EQ(resolve_host("bad name"), INADDR_NONE);  // refused before the shell
    // An unchanged log proves that the name with a blank never reached ping.
    EXPECT_EQ(ping_.calls(), "-c 1 known.example\n");
}
