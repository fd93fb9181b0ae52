#include "core/relay.h"

#include <unistd.h>

#include "core/buf.h"
#include "core/net.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

uint32_t g_timeout;

cfg_option_t options[] = {
    {"Timeout", CFG_VALUE_TYPE_INT, &g_timeout, nullptr, 0, {nullptr, 1500, false, 0}, false},
};
cfg_section_t cfgDesc = {"NETWORK", nullptr, 1, options};

const comp_desc_t* const relayDeps[] = {&NET_comp, &BUF_comp, nullptr};
const comp_desc_t* const tbDeps[] = {&NET_comp, nullptr};

}  // namespace

// Placeholders until the relay exists: both idle until cancelled.
void* RELAY_thread(void*) {
    for (;;) pause();
    return nullptr;
}

void* TB_thread(void*) {
    for (;;) pause();
    return nullptr;
}

void TB_register(unsigned, size_t, tb_handler_t) {}
void TB_unregister(unsigned) {}

const comp_desc_t RELAY_comp = {"RELAY", nullptr, nullptr, nullptr, RELAY_thread, nullptr,
                                nullptr, nullptr, nullptr, nullptr, &cfgDesc, relayDeps};
const comp_desc_t TB_comp = {"TB", nullptr, nullptr, nullptr, TB_thread, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, tbDeps};
