// The FLARM client's I/O: the database loaders, the UDP socket, forwarding
// and the record file. What a datagram does to the feed is in
// flarm_process_datagram.
#include "app/special_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/special_feed.h"
#include "foundation/bytes.h"
#include "foundation/config.h"
#include "foundation/util.h"
#include "service/entry.h"
#include "service/service_link.h"

namespace {

constexpr size_t kOgnLineBuffer = 512;

// The rest of an overlong line, up to and including its LF.
void skip_line(FILE* f) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
}

// The record file: appended, only as a regular file of its own (its
// default lies in a world-writable directory).
int open_record_file(const char* path) {
    int fd = util::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) std::printf("[e]Could not open FLARM record file %s, errno %u\n", path, static_cast<unsigned>(errno));
    return fd;
}

// Stamp, length and datagram, as one write so that readers never see a
// torn entry from this process.
void record_datagram(int fd, const uint8_t* data, size_t length) {
    uint8_t entry[8 + flarm_layout::kDatagramMax];
    put_le32(entry, static_cast<uint32_t>(feed_clock()));
    put_le32(entry + 4, static_cast<uint32_t>(length));
    std::memcpy(entry + 8, data, length);
    const ssize_t w = ::write(fd, entry, 8 + length);
    (void)w;  // a full disk loses the recording, never the feed
}

feed_ac_record new_master_record(const flarm_context_t& ctx, const flarm_fix_t& fix) {
    feed_ac_record r = ctx.template_record;
    r.set_u16(feed_layout::kAltitude, 2000);
    r.set_flags(static_cast<uint16_t>(r.flags() & ~(feed_layout::kFlagIdentity32 | feed_layout::kFlagAltitude25)));
    special_put_identity(r, fix.address);
    flarm_lookup(r, fix.address, fix.aircraft_type, fix.address_type);
    if (r.bytes[flarm_layout::kIgnored] == 0) r.bytes[feed_layout::kPositionFlag] = 1;
    return r;
}

}  // namespace

std::string flarm_db_default_url() { return std::string("http://") + kServiceFeedWebHost + "/flarm-icao.php"; }

unsigned flarm_db_load(const char* url, int port, const util::http_get_options& options) {
    const std::string text = util::http_get(url, port, options);
    flarm_db_parse(text.data(), text.size(), &flarm_db());
    const unsigned n = static_cast<unsigned>(flarm_db().size());
    std::printf("[i]ICAO/FLARM database loaded: %u records\n", n);
    return n;
}

void ogn_db_read(FILE* f) {
    char line[kOgnLineBuffer];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strchr(line, '\n') == nullptr && !std::feof(f)) {
            // Exactly full: the LF may be the next byte, else the line is
            // too long and skipped whole rather than read as two.
            const int next = std::fgetc(f);
            if (next != '\n' && next != EOF) {
                skip_line(f);
                continue;
            }
        }
        uint32_t address;
        ogn_entry_t entry;
        if (ogn_parse_line(line, &address, &entry)) ogn_db()[address] = entry;
    }
}

int ogn_db_load(const char* path) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return -1;
    ogn_db_read(f);
    std::fclose(f);
    std::printf("[i]OGN database loaded: %u records\n", static_cast<unsigned>(ogn_db().size()));
    return 0;
}

bool flarm_own_datagram(const struct sockaddr_in& from, const struct sockaddr_in& bound,
                        std::vector<in_addr_t> (*host_addresses)()) {
    if (from.sin_port != bound.sin_port) return false;
    if (bound.sin_addr.s_addr != htonl(INADDR_ANY)) return from.sin_addr.s_addr == bound.sin_addr.s_addr;
    return is_host_address(from.sin_addr.s_addr, host_addresses());
}

void flarm_process_datagram(flarm_context_t& ctx, const uint8_t* data, size_t length) {
    if (!flarm_datagram_ok(length)) return;
    const bool ground = g_feed_state.ground.load() != 0;
    struct timeval now;
    special_time_of_day(&now);
    csync_guard g(special_feed_lock());
    feed_ac_map& master = *feed_master_map();
    for (size_t at = 0; at < length; at += flarm_layout::kRecordSize) {
        const flarm_fix_t fix = flarm_read_fix(data + at);
        if (!flarm_fix_wanted(fix, ground)) continue;
        const uint64_t key = feed_key(fix.address);
        auto it = master.find(key);
        if (it == master.end()) {
            if (master.size() >= ctx.master_limit) continue;
            it = master.emplace(key, new_master_record(ctx, fix)).first;
        }
        feed_ac_record& r = it->second;
        flarm_apply_fix(r, fix, now);
        if (r.bytes[feed_layout::kPositionFlag] == 1 && r.bytes[flarm_layout::kIgnored] == 0 &&
            r.bytes[flarm_layout::kTypeText] != 0)
            feed_list_put(r, key);
    }
    feed_list_swap(ctx.callback, ctx.user);
}

int flarm_client(uint16_t port, const char* ogn_path, feed_event_fn callback, void* user,
                 const flarm_options_t& options) {
    const char* forward_text = lc_arg("fwd-flarm", "");
    struct sockaddr_in forward;
    std::memset(&forward, 0, sizeof forward);
    bool forwarding = false;
    if (forward_text != nullptr && forward_text[0] != '\0') {
        forwarding = inet_pton(AF_INET, forward_text, &forward.sin_addr) == 1;
        if (!forwarding) std::printf("[e]fwd-flarm is not an IPv4 address: %s\n", forward_text);
        forward.sin_family = AF_INET;
        forward.sin_port = htons(port);
    }
    std::string record_path;
    if (lc_isset("flarm-record")) {
        const char* v = lc_arg("flarm-record", "");
        record_path = v != nullptr && v[0] != '\0' ? v : "/tmp/flarm.rec";
    }

    feed_set_extended(1);
    ogn_db_load(ogn_path);
    const std::string url = lc_arg("flarm-addr-db", flarm_db_default_url().c_str());
    flarm_db_load(url.c_str(), options.db_port, options.db_fetch);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        std::printf("[e]Could not create FLARM socket, errno %u\n", static_cast<unsigned>(errno));
        return -1;
    }
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (options.bind_address != nullptr) inet_pton(AF_INET, options.bind_address, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        std::printf("[e]Could not bind FLARM socket to port %u, errno %u\n", static_cast<unsigned>(port),
                    static_cast<unsigned>(errno));
        ::close(fd);
        return -1;
    }
    // What the forwards are sent from; the system's choice for port 0.
    socklen_t local_length = sizeof local;
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &local_length);
    std::printf("[i]FLARM client started on port %u\n", static_cast<unsigned>(port));
    const int record_fd = record_path.empty() ? -1 : open_record_file(record_path.c_str());

    flarm_context_t ctx;
    ctx.master_limit = options.master_limit;
    ctx.callback = callback;
    ctx.user = user;
    uint8_t datagram[flarm_layout::kDatagramMax];
    while (feed_is_running()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, options.receive_wait_ms) <= 0) continue;
        struct sockaddr_in from;
        socklen_t from_length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<struct sockaddr*>(&from), &from_length);
        if (n < 0 || !flarm_datagram_ok(static_cast<size_t>(n))) continue;
        const size_t length = static_cast<size_t>(n);
        // A forward to an address of this host reaches this socket again:
        // taken once more, it would be forwarded once more, for ever. It is
        // not news, whatever the address it comes back from.
        if (forwarding && flarm_own_datagram(from, local)) continue;
        // Nor is a datagram sent back to where it came from: two stations
        // forwarding to each other would pass it to and fro.
        if (forwarding && from.sin_addr.s_addr != forward.sin_addr.s_addr)
            ::sendto(fd, datagram, length, 0, reinterpret_cast<const struct sockaddr*>(&forward), sizeof forward);
        if (record_fd >= 0) record_datagram(record_fd, datagram, length);
        flarm_process_datagram(ctx, datagram, length);
    }
    ::close(fd);
    if (record_fd >= 0) ::close(record_fd);
    return 0;
}
