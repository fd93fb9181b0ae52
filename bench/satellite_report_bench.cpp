// One satellite report over 3000 changed aircraft: the encoding, which is
// all the time the aircraft map lock is held for the report (the lines are
// formatted and written after its release).
#include <benchmark/benchmark.h>

#include <vector>

#include "app/satellite.h"
#include "trafficgen/trafficgen.h"

namespace {

void BM_SatelliteReportUnderLock(benchmark::State& state) {
    const auto fleet = trafficgen::make_fleet(3000, 9, 50.0, 8.0, 120);
    cAircraftMap map;
    csync lock;
    std::vector<aircraft_t*> records;
    for (const auto& f : fleet) {
        aircraft_t* a = map.get_or_create(f.icao);
        a->lat = f.lat;
        a->lon = f.lon;
        a->altitude = f.altitude_ft;
        a->ground_speed = static_cast<uint16_t>(f.ground_speed_kt);
        a->track = static_cast<float>(f.track_deg);
        a->squawk = 0x1200;
        a->callsign[0] = 'K';
        a->position_time.tv_sec = 1700000000;
        records.push_back(a);
    }
    receiver_position_t rx;
    rx.lat = 50.0f;
    rx.lon = 8.0f;
    rx.known = true;
    std::vector<satellite_packet_t> packets;
    packets.reserve(256);
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (aircraft_t* a : records) a->changed = 0x4bb;
        packets.clear();
        state.ResumeTiming();
        float lat, lon;
        satellite_encode_report(map, lock, rx, 1700000000, 1700000060, &packets, &lat, &lon);
        bytes = 0;
        for (const auto& p : packets) bytes += p.length;
    }
    state.counters["packets"] = static_cast<double>(packets.size());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SatelliteReportUnderLock)->Unit(benchmark::kMicrosecond);

}  // namespace
