// What a feed server sends during a session, as datagrams the receive
// accepts, through the session's reply handling: overlap filter replies
// into the filter state, sync replies through the link's check. A filter
// reply may name only whole words of its payload, every entry it leaves
// expires 90 s on, and the filter is no longer pending afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "service/feed_upload.h"
#include "service/service_link.h"
#include "service/service_msg.h"

using namespace svc;

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    feed_filter_state_t filter;
    cServiceLink link;
    const time_t now = 1700000000;
    // Successive datagrams, each preceded by its size byte pair.
    size_t at = 0;
    while (size - at >= 2) {
        const size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        service_msg_t m;
        std::memset(m.data, 0, sizeof m.data);
        std::memcpy(m.data, data + at, take < kMsgSize ? take : kMsgSize);
        at += take;
        bool alternative = false;
        if (check_datagram(m.data, take, &alternative) <= 0 || alternative) continue;

        if (m.type() == PT_OVERLAP) {
            filter.pending = true;
            feed_filter_reply(filter, m, now, "[feed]");
            check(!filter.pending);
            check(filter.map.size() <= m.length() / 4);
            for (const auto& kv : filter.map) check(kv.second.expiry == now + 90 && kv.second.skips == 0);
            feed_filter_purge(filter.map, now + 90);
            check(filter.map.size() <= m.length() / 4);
            feed_filter_purge(filter.map, now + 91);
            check(filter.map.empty());
        } else if (m.type() == PT_STATUS || m.type() == PT_COUNTERS) {
            const int s = link.check_sync_reply(m);
            check(s == 0 || s == 1);
            if (m.type() == PT_COUNTERS && s == 1) check(link.reply_counts_valid());
        }
    }
    return 0;
}
