/*
 * Dispatches control packets from a receive buffer to handlers in a table indexed by packet type,
 * each with the exact payload length it accepts. Only the filter command is there from the start;
 * TB_register and TB_unregister fill and empty slots. TB_process consumes whole packets from the
 * front and keeps a trailing partial one.
 */
#include "core/control_packets.h"

#include <cstring>

#include "core/bytes.h"
#include "core/relay.h"
#include "radarcape/lib/filter.h"
#include "util/log.h"

namespace {

const char kMod[] = "TB";

// The collector decides how often each of these lines comes.
LOG_site_t g_sync_line, g_ext_line, g_format_line, g_size_line, g_unknown_line;

struct processor_t {
    tb_handler_t fn;
    size_t len;  // exact payload length
};

// Filter command: byte 0 selects what changes, byte 1 holds the values.
void filter_command(const unsigned char* p, size_t) {
    // Bit 0x01 of byte 0 sets the sync filter from bit 0x01 of byte 1, and bit 0x02 does the same
    // for ext-squitter-only, so {0x03, 0x02} turns sync off and ext-only on.
    if (p[0] & 0x01) {
        int v = p[1] & 0x01;
        FILTER_setSyncFilter(v != 0);
        LOG_repeated(&g_sync_line, LOG_INFO, kMod, "Setting sync filter: %d", v);
    }
    if (p[0] & 0x02) {
        int v = (p[1] & 0x02) ? 1 : 0;
        FILTER_setExtSquitterOnly(v != 0);
        LOG_repeated(&g_ext_line, LOG_INFO, kMod, "Setting ext squitter only filter: %d", v);
    }
    // Until the host reports GPS time again.
    if (p[0] & 0x80) synced.store(false);
}

processor_t processors[TB_TYPES] = {
    {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {filter_command, 2}, {nullptr, 0},
};

}  // namespace

void TB_register(unsigned type, size_t payloadLen, tb_handler_t fn) {
    // Out-of-range types are ignored; registering a taken slot trips the assertion.
    if (type >= TB_TYPES) return;
    processor_t* processor = &processors[type];
    BRONTEL_ASSERT(!processor->fn);
    processor->fn = fn;
    processor->len = payloadLen;
}

void TB_unregister(unsigned type) {
    if (type >= TB_TYPES) return;
    processor_t* processor = &processors[type];
    BRONTEL_ASSERT(processor->fn);
    processor->fn = nullptr;
    processor->len = 0;
}

size_t TB_process(unsigned char* buf, size_t n) {
    while (n >= TB_HEADER_SIZE) {
        unsigned type = get_be16(buf);
        unsigned len = get_be16(buf + 2);
        // The subtraction is unsigned, so lengths 0 to 3 wrap to huge values and fail like lengths
        // above 128: len 2 gives 4294967294, while len 128 gives 124 and passes.
        if (static_cast<unsigned>(len - TB_HEADER_SIZE) > TB_BUFFER_SIZE - TB_HEADER_SIZE) {
            LOG_repeated(&g_format_line, LOG_WARN, kMod, "Wrong packet format (type=%u, len=%u), resetting buffer", type, len);
            return 0;
        }
        if (n < len) break;
        size_t payload = len - TB_HEADER_SIZE;
        if (type < TB_TYPES && processors[type].fn) {
            if (payload != processors[type].len)
                LOG_repeated(&g_size_line, LOG_WARN, kMod,
                             "Packet of type %u has a size mismatch (payload len=%zu), discarding", type, payload);
            else
                processors[type].fn(buf + TB_HEADER_SIZE, payload);
        } else {
            LOG_repeated(&g_unknown_line, LOG_WARN, kMod, "Unknown packet type (type=%u, len=%u)", type, len);
        }
        // Shifts the rest down, e.g. n 10 with a 6-byte packet leaves 4 bytes at the front.
        memmove(buf, buf + len, n - len);
        n -= len;
    }
    return n;
}
