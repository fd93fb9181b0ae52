// The relay sender and the control-packet reader, one thread each.
#include "core/relay.h"

#include <cstring>

#include "core/beast.h"
#include "core/buf.h"
#include "core/control_packets.h"
#include "core/login.h"
#include "core/net.h"
#include "util/cfg.h"
#include "util/comp.h"
#include "util/log.h"

namespace {

uint32_t g_timeout;

cfg_option_t options[] = {
    {"Timeout", CFG_VALUE_TYPE_INT, &g_timeout, nullptr, 0, {nullptr, 1500, false, 0}, false},
};
cfg_section_t cfgDesc = {"NETWORK", nullptr, 1, options};

const comp_desc_t* const relayDeps[] = {&NET_comp, &BUF_comp, nullptr};
const comp_desc_t* const tbDeps[] = {&NET_comp, nullptr};

const unsigned char kKeepAlive[2] = {BEAST_ESC, '6'};

}  // namespace

// Frames go out in batches of what is queued, each batch in one send: the
// bytes on the stream are those of frame-by-frame sending, and a batch that
// cannot be sent goes back to the head of the queue in its order. A batch
// never takes the pool's last spare frame (BUF keeps it for the producer),
// so a static backlog of kBatch frames or fewer is safe too.
constexpr size_t kBatch = 64;

void* RELAY_thread(void*) {
    buf_frame_t* batch[kBatch];
    unsigned char out[kBatch * BUF_FRAME_DATA];
    pthread_cleanup_push(BUF_putBackHeldCleanup, nullptr);
    for (;;) {
        NET_waitConnected();
        // Everything below goes out on this connection only: when the send
        // slot changes hands, the sends fail and the loop logs in again, so
        // nothing reaches a collector before the device id.
        unsigned gen = NET_senderGeneration();
        if (!sendDeviceId(gen)) continue;
        NET_setLoggedIn(gen);
        BUF_flushIfNoHistory();
        for (;;) {
            // This thread wakes at least every time-out: the sums of lines
            // that stopped coming are written from here.
            LOG_flushRepeated();
            size_t n = BUF_getFramesTimeout(g_timeout, batch, kBatch);
            if (n) {
                size_t len = 0;
                for (size_t i = 0; i < n; ++i) {
                    memcpy(out + len, batch[i]->data, batch[i]->len);
                    len += batch[i]->len;
                }
                if (NET_sendGen(gen, out, len)) {
                    BUF_releaseHeld();
                } else {
                    BUF_putBackHeld();
                    break;
                }
            } else if (!NET_sendGen(gen, kKeepAlive, sizeof kKeepAlive)) {
                break;
            }
        }
    }
    pthread_cleanup_pop(0);
    return nullptr;
}

void* TB_thread(void*) {
    unsigned char buf[TB_BUFFER_SIZE];
    size_t n = 0;
    unsigned gen = 0;
    for (;;) {
        NET_waitConnected();
        n = 0;
        for (;;) {
            n = TB_process(buf, n);
            unsigned g = 0;
            size_t r = NET_recv(buf + n, sizeof buf - n, &g);
            if (r == 0) break;
            if (g != gen) {
                // A part of a packet from the previous connection would be
                // joined to bytes of the new one.
                memmove(buf, buf + n, r);
                n = 0;
                gen = g;
            }
            n += r;
        }
    }
    return nullptr;
}

const comp_desc_t RELAY_comp = {"RELAY", nullptr, nullptr, nullptr, RELAY_thread, nullptr,
                                nullptr, nullptr, nullptr, nullptr, &cfgDesc, relayDeps};
const comp_desc_t TB_comp = {"TB", nullptr, nullptr, nullptr, TB_thread, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, tbDeps};
