// Arbitrary GPS receiver bytes through the client's parsers: the first
// byte picks TSIP or NMEA/UBX, the rest is the stream. The same stream is
// fed once in one piece and once byte by byte within one poll; both clients
// must end in the same state, and the status text must be formable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/gps_client.h"

namespace {

time_t fixed_clock() { return 1700000000; }

int g_times = 0;
void count_time(struct tm* t, cGps*) {
    ++g_times;
    (void)timegm(t);
}

void same(bool ok) {
    if (!ok) abort();
}

void same_double(double a, double b) { same(std::memcmp(&a, &b, sizeof a) == 0); }

void compare(cGps& a, cGps& b) {
    same(a.primary_timing_seen == b.primary_timing_seen);
    same(a.utc_offset == b.utc_offset);
    same(a.satellites_used == b.satellites_used);
    same(a.position_valid == b.position_valid);
    same(a.time_ready == b.time_ready);
    same(a.antenna_present == b.antenna_present && a.antenna_shorted == b.antenna_shorted);
    same_double(a.latitude, b.latitude);
    same_double(a.longitude, b.longitude);
    same_double(a.altitude, b.altitude);
    same(a.time.tm_sec == b.time.tm_sec && a.time.tm_min == b.time.tm_min && a.time.tm_hour == b.time.tm_hour &&
         a.time.tm_mday == b.time.tm_mday && a.time.tm_mon == b.time.tm_mon && a.time.tm_year == b.time.tm_year);
    same(a.decoding_status == b.decoding_status);
    same(std::memcmp(a.signal_levels, b.signal_levels, sizeof a.signal_levels) == 0);
    same(a.has_time() == b.has_time());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int32_t protocol = data[0] & 1;
    ++data;
    --size;

    cGps whole, bytewise;
    for (cGps* c : {&whole, &bytewise}) {
        c->protocol = protocol;
        c->wall_clock = fixed_clock;
        c->time_callback = count_time;
    }
    nmea_ubx_scanner_t s1, s2;
    g_times = 0;
    whole.take_bytes(data, size, s1);
    const int times = g_times;
    g_times = 0;
    for (size_t i = 0; i < size; ++i) bytewise.take_bytes(data + i, 1, s2);
    same(times == g_times);
    compare(whole, bytewise);

    std::string status;
    whole.status_text(status, ';');
    (void)whole.time_text();
    double lat, lon, alt;
    (void)whole.get_position(&lat, &lon, &alt);
    return 0;
}
