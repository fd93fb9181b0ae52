// The frame pools alone, on the options of their own section.
#pragma once

#include <gtest/gtest.h>

#include "core/buf.h"
#include "util/cfg.h"
#include "util/comp.h"

class BufFixture : public ::testing::Test {
protected:
    void SetUp() override {
        COMP_register(&BUF_comp);
        CFG_applyDefaults();
        BUF_comp.resetStats();
    }
    void TearDown() override {
        BUF_comp.destruct(&BUF_comp);
        BUF_setAllocator(nullptr);
        COMP_unregisterAll();
        CFG_unregisterAll();
    }
    static void build() { ASSERT_EQ(BUF_comp.init(), 1); }
    // History with a static pool of 2 and dynamic pools of `backlog` frames.
    static void small_pools(uint32_t backlog) {
        CFG_setBoolean("BUFFER", "History", true);
        CFG_setInteger("BUFFER", "StaticBacklog", 2);
        CFG_setInteger("BUFFER", "DynamicBacklog", backlog);
        CFG_setInteger("BUFFER", "DynamicIncrements", 2);
    }
    // Queues one frame whose first data byte tells it apart.
    static buf_frame_t* queue(unsigned char tag) {
        buf_frame_t* f = BUF_newFrame();
        f->len = 1;
        f->data[0] = tag;
        BUF_commitFrame(f);
        return f;
    }
    static buf_stats_t stats() {
        buf_stats_t s;
        BUF_getStats(&s);
        return s;
    }
};
