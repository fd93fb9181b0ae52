// What the MLAT server sends, handled as the MLAT thread handles it, and the
// "mlat" object of a feed configuration. The first byte chooses:
//   even: the rest is one received message (a TCP header and its payload):
//         status, session, request list, timestamp error, accepted time
//         references or temporary server, each read and acted on without a
//         network;
//   odd:  the rest is the text of a feed configuration, applied.
// Nothing may read past the message, and what is accepted must keep the
// format's promises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/json_reader.h"
#include "pipeline/aircraft_map.h"
#include "pipeline/master_services.h"
#include "service/mlat.h"
#include "service/service_link.h"

using namespace svc;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void inbound(const uint8_t* data, size_t size) {
    if (size < kHeaderSize) return;
    service_msg_t m;
    std::memset(m.data, 0, sizeof m.data);
    std::memcpy(m.data, data, size < kMsgSize ? size : kMsgSize);
    if (check_header(m.data) != header_verdict::ok) return;
    // The receive delivers exactly the length the header announces.
    const size_t len = m.length();
    if (kHeaderSize + len > size) return;

    static cServiceLink link;  // never opened: replies are only judged
    link.check_sync_reply(m);

    uint32_t id;
    bool time_ref_service;
    if (mlat::read_mlat_session(m, &id, &time_ref_service)) check(len >= 4);

    if (m.type() == mlat::kTypeList) {
        check(mlat::request_count(m) <= len / 4 && mlat::request_count(m) <= mlat::kMaxRequested);
        mlat_handle_request_list(&m);
        check(mlat_interest_size() <= mlat::kMaxRequested);
    }

    int32_t seconds;
    if (mlat::read_timestamp_error(m, &seconds)) check(len >= 4);

    mlat::temp_server_t t;
    if (mlat::read_temp_server(m, &t)) {
        check(len >= mlat::kTempServerSize && t.port != 0 && t.validity != 0);
        const size_t host = strnlen(t.host, sizeof t.host);
        check(host > 0 && host < sizeof t.host);
    }

    uint32_t count;
    if (mlat::read_accepted(m, &count)) {
        check(len >= 4 && count <= (len - 4) / 4);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) sum += mlat::accepted_address(m, i);
        (void)sum;
        check(mark_mlat_time_references(m.payload(), len, 1) == count);
    }
}

void configuration(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cjson doc;
    if (!doc.parse(text.c_str())) return;
    mlat_apply_config(doc.node("mlat"));
    const mlat_config_t c = mlat_config();
    check(c.received == 1);
    check(c.reduce_flow >= 0 && c.reduce_flow <= 15 && mlat_reduce_flow() == c.reduce_flow);
    check(strnlen(c.host, sizeof c.host) < sizeof c.host);
    check(strnlen(c.mode, sizeof c.mode) < sizeof c.mode);
    check(strnlen(c.alias, sizeof c.alias) < sizeof c.alias);
    check(strnlen(c.hwaddr, sizeof c.hwaddr) < sizeof c.hwaddr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        mlat_hooks().mac_file = "";  // no MAC address of the machine
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    if (data[0] & 1)
        configuration(data + 1, size - 1);
    else
        inbound(data + 1, size - 1);
    // Each input starts from nothing.
    mlat_data_reset();
    mlat_config_reset();
    csync_guard g(g_aircraft_map_lock);
    g_aircraft_map.clear();
    return 0;
}
