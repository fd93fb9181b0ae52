// What the FLARM client takes from anyone: datagrams on its UDP port, the
// ICAO/FLARM database text and the OGN file. The first byte chooses the
// input; none may read or write out of bounds, overflow (UBSan) or grow
// the master map past its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/special_clients.h"
#include "app/special_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t kind = data[0] % 3;
    ++data;
    --size;
    if (kind == 0) {
        static flarm_context_t ctx;
        ctx.master_limit = 64;
        // Now and then the ground setting, so both branches are reached.
        g_feed_state.ground = size > 0 && (data[size - 1] & 1);
        flarm_process_datagram(ctx, data, size);
        csync_guard g(special_feed_lock());
        if (feed_master_map()->size() > 64) __builtin_trap();
        if (feed_master_map()->size() == 64) feed_lists_reset();
    } else if (kind == 1) {
        flarm_db_map db;
        flarm_db_parse(reinterpret_cast<const char*>(data), size, &db);
        for (const auto& kv : db)
            if (kv.first == 0 || kv.second.type < 'A' || kv.second.type > 'Y') __builtin_trap();
    } else {
        FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (f == nullptr) return 0;
        ogn_db().clear();
        ogn_db_read(f);
        std::fclose(f);
        for (const auto& kv : ogn_db())
            if (kv.first == 0 || kv.second.registration[7] != '\0' || kv.second.type[4] != '\0') __builtin_trap();
    }
    return 0;
}
