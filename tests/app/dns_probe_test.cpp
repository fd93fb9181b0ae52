// The resolution-mode probe that start-up runs when the build does not fix
// PING mode: the library answer comes from a stand-in, ping is the fake one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "app/supervision.h"
#include "fakes/fake_ping.h"
#include "foundation/resolver.h"

namespace {
const char* g_library_answer = nullptr;
in_addr_t fake_library(const char* name) {
    EXPECT_STREQ(name, kDnsProbeHost);
    EXPECT_EQ(dns_ping_mode(), 0);  // asked in LIBC mode
    return g_library_answer ? inet_addr(g_library_answer) : INADDR_NONE;
}
}  // namespace

TEST(DnsProbe, ThreeOutcomes) {
    struct Case {
        const char* legend;
        const char* library;  // NULL: unresolved
        const char* ping;     // NULL: ping prints its error
        int flag;
        const char* line;
    };
    const Case cases[] = {
        {"library right", "8.8.8.8", "8.8.8.8", 0, "[main][i]DNS mode: LIBC\n"},
        {"library right, ping wrong", "8.8.8.8", nullptr, 0, "[main][i]DNS mode: LIBC\n"},
        {"library wrong, ping right", "10.0.0.1", "8.8.8.8", 1, "[main][i]DNS mode: PING\n"},
        {"library unresolved, ping right", nullptr, "8.8.8.8", 1, "[main][i]DNS mode: PING\n"},
        {"neither", "10.0.0.1", "10.0.0.2", 0, "[main][i]DNS mode: LIBC/PING\n"},
        {"nothing at all", nullptr, nullptr, 0, "[main][i]DNS mode: LIBC/PING\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        FakePing ping;
        ping.reply(c.ping ? FakePing::line_for(kDnsProbeHost, c.ping) : "ping: unknown host\n");
        g_library_answer = c.library;
        set_dns_ping_mode(1 - c.flag);
        testing::internal::CaptureStdout();
        int flag = probe_dns_mode(fake_library, resolve_by_ping);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(dns_ping_mode(), c.flag);
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(ping.calls(), std::string("-c 1 ") + kDnsProbeHost + "\n");
    }
    set_dns_ping_mode(0);
}
