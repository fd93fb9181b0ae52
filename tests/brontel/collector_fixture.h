// The library started against a loopback stand-in collector, with a known
// serial number and quick reconnects: the default host would go through the
// machine's resolver, and the default delay would slow every test down.
#pragma once

#include <gtest/gtest.h>

#include "core/net.h"
#include "fake_mac.h"
#include "fakes/fake_collector.h"
#include "radarcape/lib/brontel.h"
#include "radarcape/lib/facade.h"
#include "util/cfg.h"

class CollectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mac_.write("00:1a:2b:3c:4d:5e\n");
        BRONTEL_resetForTest();
        NET_setRetryDelay(20);
        ASSERT_EQ(Brontel::init(), 1);
        CFG_setString("NETWORK", "Host", "127.0.0.1");
        CFG_setPort("NETWORK", "Port", collector_.port());
    }
    void TearDown() override {
        BRONTEL_resetForTest();
        NET_setRetryDelay(10000);
    }
    FakeMac mac_;
    fakes::FakeCollector collector_;
};
