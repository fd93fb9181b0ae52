#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "pipeline/aircraft_map.h"

TEST(AircraftMap, NewRecordIsZeroButAddress) {
    cAircraftMap m(4);
    aircraft_t* a = m.get_or_create(0x4840D6);
    ASSERT_NE(a, nullptr);
    aircraft_t ref;
    ref.address = 0x4840D6;
    EXPECT_EQ(a->known, 0u);
    EXPECT_EQ(a->address, 0x4840D6u);
    EXPECT_EQ(uint8_t(a->time_reference), 0);
    // Every byte but the address matches a default record.
    aircraft_t copy = *a;
    EXPECT_EQ(copy.lat, 0.0);
    EXPECT_EQ(copy.cpr_state, 0);
    EXPECT_EQ(std::memcmp(copy.callsign, ref.callsign, sizeof copy.callsign), 0);
    EXPECT_EQ(m.find(0x4840D6, false), a) << "same record, stable address";
}

TEST(AircraftMap, CapacityRefusesAndExpiryMakesRoom) {
    cAircraftMap m;
    EXPECT_EQ(m.capacity(), 3072u);
    for (uint32_t i = 1; i <= 3072; ++i) ASSERT_NE(m.get_or_create(i), nullptr) << i;
    EXPECT_EQ(m.find(5000, true), nullptr);
    EXPECT_EQ(m.size(), 3072u);
    EXPECT_EQ(m.find(5000, false), nullptr);
    // Remove the first record through the cursor; the next new address fits.
    m.rewind();
    m.next(true);
    EXPECT_EQ(m.size(), 3071u);
    EXPECT_NE(m.get_or_create(5000), nullptr);
    EXPECT_EQ(m.get_or_create(5001), nullptr);
}

TEST(AircraftMap, FindWithoutCreateNeverInserts) {
    cAircraftMap m(2);
    EXPECT_EQ(m.find(7, false), nullptr);
    EXPECT_EQ(m.size(), 0u);
    m.get_or_create(1);
    EXPECT_EQ(m.find(7, false), nullptr);
    EXPECT_EQ(m.size(), 1u);
}

TEST(AircraftMap, IteratesInAscendingAddressAndErasesAtTheEnd) {
    cAircraftMap m;
    const uint32_t addrs[] = {0x80ABCDEF, 0x123456, 0x10ABCDEF, 0xFFFFFF, 0x000001, 0x20000001};
    for (uint32_t a : addrs) m.get_or_create(a);
    std::vector<uint32_t> seen;
    for (m.rewind(); m.current() != nullptr; m.next(false)) seen.push_back(m.current()->address);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x000001, 0x123456, 0xFFFFFF, 0x10ABCDEF, 0x20000001, 0x80ABCDEF}));

    // Erasing the last record leaves the cursor at the end.
    m.rewind();
    for (int i = 0; i < 5; ++i) m.next(false);
    ASSERT_NE(m.current(), nullptr);
    m.next(true);
    EXPECT_EQ(m.current(), nullptr);
    EXPECT_EQ(m.size(), 5u);
    m.next(true);  // at the end: nothing
    EXPECT_EQ(m.size(), 5u);
}

TEST(AircraftMap, RaiseCapacityOnlyUpwards) {
    cAircraftMap m(3);
    EXPECT_EQ(m.raise_capacity(3), 0);
    EXPECT_EQ(m.raise_capacity(2), 0);
    EXPECT_EQ(m.raise_capacity(5), 1);
    EXPECT_EQ(m.capacity(), 5u);
}

TEST(AircraftMap, PrintAddresses) {
    cAircraftMap m;
    m.get_or_create(0xABC);
    m.get_or_create(0x4840D6);
    testing::internal::CaptureStdout();
    m.print_addresses();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "000abc,4840d6,\n");
}

// Look-ups are remembered: a removed or cleared record must never be found
// again, with many addresses sharing the memory's slots.
TEST(AircraftMap, RemovedRecordsAreNeverFoundAgain) {
    cAircraftMap m(5000);
    std::vector<uint32_t> addresses;
    for (uint32_t i = 0; i < 3000; ++i) addresses.push_back(0x400000 + i * 37);
    for (uint32_t a : addresses) m.get_or_create(a)->altitude = static_cast<int32_t>(a);
    for (uint32_t a : addresses) ASSERT_EQ(m.find(a, false)->altitude, static_cast<int32_t>(a)) << a;
    // Remove every other record while walking.
    bool drop = false;
    for (m.rewind(); m.current() != nullptr; drop = !drop) m.next(drop);
    for (size_t i = 0; i < addresses.size(); ++i) {
        aircraft_t* r = m.find(addresses[i], false);
        if (i % 2) {
            EXPECT_EQ(r, nullptr) << addresses[i];
        } else {
            ASSERT_NE(r, nullptr) << addresses[i];
            EXPECT_EQ(r->address, addresses[i]);
        }
    }
    // A removed address comes back as a new, zeroed record.
    aircraft_t* again = m.get_or_create(addresses[1]);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->altitude, 0);
    m.clear();
    for (uint32_t a : addresses) EXPECT_EQ(m.find(a, false), nullptr) << a;
}

// Records come and go in every order, so look-ups must survive removals
// from the middle of long probe runs; for_each sees exactly the records
// held, and a raised capacity keeps every record where it was.
TEST(AircraftMap, LookUpsAndWalksFollowEveryInsertAndRemoval) {
    cAircraftMap m(700);
    std::set<uint32_t> held;
    std::mt19937 rng(7);
    // Few distinct addresses, so the map fills up, empties and refills.
    std::uniform_int_distribution<uint32_t> pick(0, 1499);
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(m.size(), held.size());
        for (uint32_t a = 0; a < 1500; ++a) {
            aircraft_t* r = m.find(a * 4096u, false);
            ASSERT_EQ(r != nullptr, held.count(a * 4096u) == 1) << a;
            if (r) {
                ASSERT_EQ(r->address, a * 4096u);
            }
        }
        std::multiset<uint32_t> walked;
        m.for_each([&](aircraft_t& r) { walked.insert(r.address); });
        ASSERT_EQ(walked, std::multiset<uint32_t>(held.begin(), held.end()));
    };
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 900; ++i) {
            const uint32_t a = pick(rng) * 4096u;  // addresses that share low bits
            if (m.get_or_create(a) != nullptr) held.insert(a);
        }
        check("after inserting");
        // Remove a random part through the cursor, as the cleanup does.
        for (m.rewind(); aircraft_t* r = m.current();) {
            const bool drop = rng() % 3 != 0;
            if (drop) held.erase(r->address);
            m.next(drop);
        }
        check("after removing");
        if (round == 3) {
            m.raise_capacity(2000);
            check("after raising the capacity");
        }
    }
    m.clear();
    held.clear();
    check("after clearing");
}
