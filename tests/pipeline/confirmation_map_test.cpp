/*
 * Randomised test that checks confirmation_map_t against std::map. Keys are multiples of 65536, so
 * their low 16 bits are all zero. Each of five rounds makes 2000 find-or-insert updates, compares
 * both maps over every possible key, purges with erase_if by last_time and compares again. The
 * test ends with operator[], clear() and reuse after clearing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "pipeline/confirmation_map.h"

// Entries come, grow the table and go in every order; each look-up agrees
// with a plain ordered map, also for addresses that share their hash's
// bits and after purges in the middle of probe runs.
TEST(ConfirmationMap, AgreesWithAPlainMapThroughGrowthAndPurges) {
    confirmation_map_t m;
    std::map<uint32_t, confirmation_entry_t> ref;
    // The fixed seed keeps every run on the same sequence of keys and times.
    std::mt19937 rng(11);
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(m.size(), ref.size());
        // All 3000 possible keys are looked up, so absent keys are checked as well as present
        // ones.
        for (uint32_t k = 0; k < 3000; ++k) {
            const uint32_t a = k * 65536u;
            const confirmation_entry_t* e = m.find(a);
            auto it = ref.find(a);
            ASSERT_EQ(e != nullptr, it != ref.end()) << a;
            if (e) {
                ASSERT_EQ(e->count, it->second.count);
                ASSERT_EQ(e->last_time, it->second.last_time);
            }
        }
    };
    EXPECT_EQ(m.find(0), nullptr) << "an empty map holds nothing, not even address 0";
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 2000; ++i) {
            const uint32_t a = (rng() % 3000) * 65536u;  // low bits all zero
            const uint32_t t = rng() % 1000;
            // An existing entry has its count incremented and last_time set to t. A new one starts
            // with count 1, mirrored in ref.
            if (confirmation_entry_t* e = m.find(a)) {
                ++e->count;
                e->last_time = t;
                ++ref[a].count;
                ref[a].last_time = t;
            } else {
                m.insert(a, {t, 1});
                ref[a] = {t, 1};
            }
        }
        check("after counting");
        const uint32_t cut = static_cast<uint32_t>(rng() % 1000);
        // Entries with last_time below the random cut are removed from both maps in the same way.
        // The purge can empty slots inside runs of keys that are still present.
        m.erase_if([&](const confirmation_entry_t& e) { return e.last_time < cut; });
        for (auto it = ref.begin(); it != ref.end();) it = it->second.last_time < cut ? ref.erase(it) : std::next(it);
        check("after a purge");
    }
    // 7 is not a multiple of 65536, so it is never one of the random keys, and [] has to create
    // it.
    m[7].count = 3;
    EXPECT_EQ(m.find(7)->count, 3u) << "[] adds a missing entry";
    EXPECT_EQ(m[7].count, 3u);
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.find(7), nullptr);
    m.insert(7, {1, 1});
    EXPECT_EQ(m.find(7)->count, 1u) << "usable after clearing";
}
