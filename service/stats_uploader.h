// The uploader's process-wide state as the tests reach it. Nothing else
// calls these: the running program goes through service/stats.h.
#pragma once

#include <cstddef>
#include <ctime>

#include "service/stats.h"
#include "service/stats_collection.h"

constexpr size_t kStatsPayloadSize = 130048;
constexpr uint32_t kStatsPoolNodes = 100000;
constexpr int kStatsDefaultInterval = 240;
constexpr int kStatsTries = 5;

// Posts `collection` as the payload of time `now`, with back-off between
// tries: 1 sent, 0 not.
int stats_upload(const stats_map_t& collection, time_t now);

// Switches the adders to the other collection and refills its pool; the
// index of the collection left.
int stats_switch_collections();
// The collection being filled, the other one and their pools.
int stats_current_index();
stats_map_t& stats_collection(int index);
const stats_pool_t& stats_pool(int index);
// The thread's interval, after KESTRAD_TEST_STATS.
int stats_interval();

// Everything back to its state at load, the running flag as given (the
// back-off of stats_upload ends once it is clear). Only while no
// statistics thread runs.
void stats_reset_state(bool running);
