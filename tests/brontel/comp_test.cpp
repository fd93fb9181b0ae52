/*
 * Tests the component registry: resolving dependencies into a start order, initialisation with
 * roll-back on failure, stats reset, start and phased stop, and the fatal checks on misuse. The
 * fake components built by FAKE_FNS and the start and stop functions append each call to g_calls,
 * so a test can compare the exact sequence of life-cycle calls. Components are visited through the
 * COMP_first list. Death tests run their bodies in a child process, so what they register never
 * reaches the parent's registry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buf.h"
#include "core/net.h"
#include "core/relay.h"
#include "log_capture.h"
#include "radarcape/lib/filter.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

std::vector<std::string> g_calls;

// Names in list order, which after COMP_resolve is the start order.
std::vector<std::string> order() {
    std::vector<std::string> v;
    for (comp_info_t* ci = COMP_first(); ci; ci = ci->next) v.push_back(ci->desc->name);
    return v;
}

// Returns -1 when no component has that name.
int state_of(const char* name) {
    for (comp_info_t* ci = COMP_first(); ci; ci = ci->next)
        if (std::string(ci->desc->name) == name) return ci->state;
    return -1;
}

class Comp : public ::testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
    void TearDown() override {
        // Forces every state back to REGISTERED, since COMP_unregisterAll asserts that state and
        // tests may leave components initialised or started.
        for (comp_info_t* ci = COMP_first(); ci; ci = ci->next) ci->state = COMPONENT_STATE_REGISTERED;
        COMP_unregisterAll();
        CFG_unregisterAll();
        COMP_setQuiet(false);
    }
};

// Only TB, RELAY and FILTER are registered; resolving adds NET and BUF and puts each dependency
// before the components that need it. NETWORK appears twice in the section list.
TEST_F(Comp, LibraryComponentsResolveIntoStartOrder) {
    COMP_register(&TB_comp);
    COMP_register(&RELAY_comp);
    COMP_register(&FILTER_comp);
    COMP_resolve();
    EXPECT_EQ(order(), (std::vector<std::string>{"FILTER", "NET", "TB", "BUF", "RELAY"}));
    std::vector<std::string> sections;
    for (size_t i = 0; i < CFG_sectionCount(); ++i) sections.push_back(CFG_sectionAt(i)->name);
    EXPECT_EQ(sections, (std::vector<std::string>{"NETWORK", "FILTER", "NETWORK", "BUFFER"}));
}

// Fake components: each records its life-cycle calls.
#define FAKE_FNS(N, OK)                                                         \
    int init_##N() {                                                            \
        g_calls.push_back("init " #N);                                          \
        return OK;                                                              \
    }                                                                           \
    void destruct_##N(const comp_desc_t*) { g_calls.push_back("destruct " #N); } \
    void reset_##N() { g_calls.push_back("reset " #N); }

// C's init returns 0; the others return 1.
FAKE_FNS(A, 1)
FAKE_FNS(B, 1)
FAKE_FNS(C, 0)
FAKE_FNS(D, 1)

const comp_desc_t kA = {"A", nullptr, init_A, destruct_A, nullptr, nullptr, nullptr, reset_A, nullptr, nullptr, nullptr, nullptr};
const comp_desc_t* const kDepsA[] = {&kA, nullptr};
// B depends on A.
const comp_desc_t kB = {"B", nullptr, init_B, destruct_B, nullptr, nullptr, nullptr, reset_B, nullptr, nullptr, nullptr, kDepsA};
// N has no functions at all, so it leaves no trace in g_calls.
const comp_desc_t kNoDestruct = {"N", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const comp_desc_t kC = {"C", nullptr, init_C, destruct_C, nullptr, nullptr, nullptr, reset_C, nullptr, nullptr, nullptr, nullptr};
const comp_desc_t kD = {"D", nullptr, init_D, destruct_D, nullptr, nullptr, nullptr, reset_D, nullptr, nullptr, nullptr, nullptr};

// Init runs in registration order and stops at C's failure, so D is never initialised. Destructors
// then run for the initialised components last first, B then A, and every component, N and D
// included, ends REGISTERED. The failure goes to standard error, and quiet mode keeps standard
// output empty.
TEST_F(Comp, FailedInitRollsBackEarlierComponents) {
    LogCapture cap;
    COMP_setQuiet(true);
    for (const comp_desc_t* d : {&kA, &kNoDestruct, &kB, &kC, &kD}) COMP_register(d);
    EXPECT_EQ(COMP_initAll(), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init A", "init B", "init C", "destruct B", "destruct A"}));
    for (const char* n : {"A", "N", "B", "C", "D"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(state_of(n), COMPONENT_STATE_REGISTERED);
    }
    EXPECT_EQ(cap.err(), "[ERROR] [COMP] Failed to initialize C\n");
    EXPECT_EQ(cap.out(), "");
}

// Without quiet mode, each life-cycle step prints an INFO line on standard output.
TEST_F(Comp, InformationalLinesUnlessQuiet) {
    LogCapture cap;
    COMP_register(&kA);
    ASSERT_EQ(COMP_initAll(), 1);
    ASSERT_EQ(COMP_startAll(), 1);
    COMP_stopAll(COMP_last());
    destruct();
    EXPECT_EQ(cap.out(),
              "[INFO] [COMP] Initialize A\n[INFO] [COMP] Start A\n[INFO] [COMP] Stopping A\n"
              "[INFO] [COMP] Destruct A\n");
}

// COMP_resetStats calls the reset functions in registration order, and destruct() calls the
// destructors in reverse.
TEST_F(Comp, StatsResetInOrderAndDestructLastFirst) {
    COMP_setQuiet(true);
    for (const comp_desc_t* d : {&kA, &kB, &kD}) COMP_register(d);
    COMP_resetStats();
    ASSERT_EQ(COMP_initAll(), 1);
    destruct();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"reset A", "reset B", "reset D", "init A", "init B",
                                                 "init D", "destruct D", "destruct B", "destruct A"}));
}

// Components with start and stop functions instead of threads.
int g_stopAfter = 1;  // phase at which S2 reports stopped; 99: never
int start_ok() { return 1; }
int start_fail() { return 0; }
int stop_s1(int phase) {
    g_calls.push_back("stop S1 " + std::to_string(phase));
    return 1;
}
int stop_s2(int phase) {
    g_calls.push_back("stop S2 " + std::to_string(phase));
    return phase >= g_stopAfter ? 1 : 0;
}
const comp_desc_t kS1 = {"S1", nullptr, nullptr, nullptr, nullptr, start_ok, stop_s1, nullptr, nullptr, nullptr, nullptr, nullptr};
const comp_desc_t kS2 = {"S2", nullptr, nullptr, nullptr, nullptr, start_ok, stop_s2, nullptr, nullptr, nullptr, nullptr, nullptr};
const comp_desc_t kSFail = {"SF", nullptr, nullptr, nullptr, nullptr, start_fail, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
bool g_off = false;
const comp_desc_t kIdle = {"IDLE", nullptr, nullptr, nullptr, nullptr, start_fail, nullptr, nullptr, nullptr, &g_off, nullptr, nullptr};

// Phase 0 goes to every started component last first, S2 then S1. Phase 1 goes only to S2, which
// returned 0. Once stopped, both fall back to INITIALIZED.
TEST_F(Comp, StopFunctionsRunPhaseZeroThenOne) {
    COMP_setQuiet(true);
    g_stopAfter = 1;
    COMP_register(&kS1);
    COMP_register(&kS2);
    ASSERT_EQ(COMP_initAll(), 1);
    ASSERT_EQ(COMP_startAll(), 1);
    COMP_stopAll(COMP_last());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop S2 0", "stop S1 0", "stop S2 1"}));
    EXPECT_EQ(state_of("S1"), COMPONENT_STATE_INITIALIZED);
    EXPECT_EQ(state_of("S2"), COMPONENT_STATE_INITIALIZED);
}

// With g_stopAfter at 99, S2 never reports stopped, so it stays STARTED and is named in the error;
// the value is set back to 1 at the end.
TEST_F(Comp, ComponentThatNeverStopsIsReported) {
    LogCapture cap;
    COMP_setQuiet(true);
    g_stopAfter = 99;
    COMP_register(&kS1);
    COMP_register(&kS2);
    ASSERT_EQ(COMP_initAll(), 1);
    ASSERT_EQ(COMP_startAll(), 1);
    COMP_stopAll(COMP_last());
    EXPECT_EQ(state_of("S2"), COMPONENT_STATE_STARTED);
    EXPECT_EQ(cap.err(), "[ERROR] [COMP] Some components could not be stopped: S2\n");
    g_stopAfter = 1;
}

// S1 starts, and IDLE is passed over without a warning although its start function returns 0. SF's
// failure then ends the start: S1 gets its phase-0 stop, S2 is never started, and only SF's
// warning is printed.
TEST_F(Comp, FailedStartStopsEarlierComponents) {
    LogCapture cap;
    COMP_setQuiet(true);
    for (const comp_desc_t* d : {&kS1, &kIdle, &kSFail, &kS2}) COMP_register(d);
    ASSERT_EQ(COMP_initAll(), 1);
    EXPECT_EQ(COMP_startAll(), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop S1 0"}));
    EXPECT_EQ(state_of("S1"), COMPONENT_STATE_INITIALIZED);
    EXPECT_EQ(state_of("IDLE"), COMPONENT_STATE_INITIALIZED);  // thread not enabled
    EXPECT_EQ(state_of("SF"), COMPONENT_STATE_INITIALIZED);
    EXPECT_EQ(state_of("S2"), COMPONENT_STATE_INITIALIZED);
    EXPECT_EQ(cap.out(), "[WARN] [COMP] Failed to start SF\n");
}

// A second COMP_startAll calls nothing on an already started component, and the stop runs once.
TEST_F(Comp, SecondStartStartsNothingNew) {
    COMP_setQuiet(true);
    COMP_register(&kS1);
    ASSERT_EQ(COMP_initAll(), 1);
    ASSERT_EQ(COMP_startAll(), 1);
    ASSERT_EQ(COMP_startAll(), 1);
    COMP_stopAll(COMP_last());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop S1 0"}));
}

// The forward declarations let CA and CB name each other as dependencies, which forms a cycle.
extern const comp_desc_t kCycleA;
const comp_desc_t* const kDepsCycA[] = {&kCycleA, nullptr};
extern const comp_desc_t kCycleB;
const comp_desc_t* const kDepsCycB[] = {&kCycleB, nullptr};
const comp_desc_t kCycleA = {"CA", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kDepsCycB};
const comp_desc_t kCycleB = {"CB", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kDepsCycA};

bool g_disabled = false;
// X's flag points to false, and the third death case expects X to be reported as disabled.
const comp_desc_t kDisabled = {"X", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &g_disabled, nullptr, nullptr, nullptr};
const comp_desc_t* const kDepsX[] = {&kDisabled, nullptr};
const comp_desc_t kNeedsX = {"Y", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kDepsX};

using CompDeathTest = Comp;

// Registering CA alone is enough, since resolving reaches CB and then CA again. A second
// registration of the same descriptor dies at once. A dependency on the disabled X passes resolve
// and dies in COMP_initAll.
TEST_F(CompDeathTest, FatalRegistryErrors) {
    EXPECT_DEATH(
        {
            COMP_register(&kCycleA);
            COMP_resolve();
        },
        "\\[EMERG\\] \\[COMP\\] Cycle in dependencies detected");
    EXPECT_DEATH(
        {
            COMP_register(&kA);
            COMP_register(&kA);
        },
        "\\[EMERG\\] \\[COMP\\] Component A is already registered");
    EXPECT_DEATH(
        {
            COMP_register(&kNeedsX);
            COMP_resolve();
            COMP_initAll();
        },
        "\\[EMERG\\] \\[COMP\\] Component Y needs component X, which is disabled");
}

// destruct() with a component still STARTED, COMP_unregisterAll after init, and a second
// COMP_initAll each fail an assertion on the component's state.
TEST_F(CompDeathTest, ContractChecks) {
    EXPECT_DEATH(
        {
            COMP_setQuiet(true);
            COMP_register(&kS1);
            COMP_initAll();
            COMP_startAll();
            destruct();
        },
        "ci->state != COMPONENT_STATE_STARTED");
    EXPECT_DEATH(
        {
            COMP_setQuiet(true);
            COMP_register(&kA);
            COMP_initAll();
            COMP_unregisterAll();
        },
        "ci->state == COMPONENT_STATE_REGISTERED");
    EXPECT_DEATH(
        {
            COMP_setQuiet(true);
            COMP_register(&kA);
            COMP_initAll();
            COMP_initAll();
        },
        "ci->state == COMPONENT_STATE_REGISTERED");
}

}  // namespace
