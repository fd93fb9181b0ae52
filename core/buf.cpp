#include "core/buf.h"

#include <cstring>

#include "util/cfg.h"
#include "util/comp.h"

namespace {

struct buf_cfg_t {
    uint32_t statBacklog;
    uint32_t dynBacklog;
    uint32_t dynIncrements;
    bool history;
    bool gc;
    uint32_t gcInterval;
    uint32_t gcLevel;
};
buf_cfg_t cfg;

cfg_option_t options[] = {
    {"StaticBacklog", CFG_VALUE_TYPE_INT, &cfg.statBacklog, nullptr, 0, {nullptr, 200, false, 0}, false},
    {"DynamicBacklog", CFG_VALUE_TYPE_INT, &cfg.dynBacklog, nullptr, 0, {nullptr, 1000, false, 0}, false},
    {"DynamicIncrements", CFG_VALUE_TYPE_INT, &cfg.dynIncrements, nullptr, 0, {nullptr, 1080, false, 0}, false},
    {"History", CFG_VALUE_TYPE_BOOL, &cfg.history, nullptr, 0, {nullptr, 0, false, 0}, false},
    {"GC", CFG_VALUE_TYPE_BOOL, &cfg.gc, nullptr, 0, {nullptr, 0, false, 0}, false},
    {"GCInterval", CFG_VALUE_TYPE_INT, &cfg.gcInterval, nullptr, 0, {nullptr, 120, false, 0}, false},
    {"GCLevel", CFG_VALUE_TYPE_INT, &cfg.gcLevel, nullptr, 0, {nullptr, 2, false, 0}, false},
};
cfg_section_t cfgDesc = {"BUFFER", nullptr, sizeof options / sizeof options[0], options};

// Placeholder until the pools exist: one scratch frame, nothing queued.
buf_frame_t g_scratch;

void* gc_thread(void*) { return nullptr; }

}  // namespace

buf_frame_t* BUF_newFrame() { return &g_scratch; }
void BUF_commitFrame(buf_frame_t*) {}
void BUF_abortFrame(buf_frame_t*) {}
buf_frame_t* BUF_getFrameTimeout(unsigned) { return nullptr; }
buf_frame_t* BUF_getFrame() { return nullptr; }
void BUF_releaseFrame(buf_frame_t*) {}
void BUF_putFrame(buf_frame_t*) {}
void BUF_putBackCleanup(void*) {}
void BUF_flushAll() {}
void BUF_flushIfNoHistory() {}
void BUF_getStats(buf_stats_t* out) { memset(out, 0, sizeof *out); }
void BUF_collectNow() {}

const comp_desc_t BUF_comp = {"BUF", nullptr, nullptr, nullptr, gc_thread, nullptr, nullptr,
                              nullptr, nullptr, &cfg.gc, &cfgDesc, nullptr};
