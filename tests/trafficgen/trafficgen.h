// Traffic generator: a fleet of simulated aircraft and the Mode-S / ADS-B
// frames a receiver would deliver for them, as Beast binary or AVR text.
// It encodes everything itself (CPR, altitude, identity, parity) so that the
// decoder under test is checked against an independent encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trafficgen {

struct Aircraft {
    uint32_t icao = 0;
    std::string callsign;  // up to 8 characters of A-Z, 0-9 and space
    double lat = 0, lon = 0;  // degrees
    int altitude_ft = 0;
    double ground_speed_kt = 0;
    double track_deg = 0;
    int vertical_rate_fpm = 0;
    uint16_t squawk = 0;  // four octal digits as written, e.g. 01234 for "1234"
};

struct Frame {
    uint8_t bytes[14] = {};
    uint8_t len = 0;       // 7 or 14
    uint64_t ticks = 0;    // 12 MHz receiver counter
    uint8_t signal = 0;
};

// A deterministic fleet spread within radius_nm of the centre.
std::vector<Aircraft> make_fleet(size_t count, uint32_t seed, double center_lat, double center_lon,
                                 double radius_nm);

// The Mode S parity over `len` bytes (24-bit CRC, generator 0xFFF409).
uint32_t modes_parity(const uint8_t* bytes, size_t len);

// Field encoders.
uint32_t encode_ac12(int altitude_ft);  // 25-ft steps, Q bit set
uint32_t encode_ac13(int altitude_ft);
uint32_t encode_id13(uint16_t squawk_octal);
void encode_cpr_airborne(double lat, double lon, int odd, uint32_t* cpr_lat, uint32_t* cpr_lon);
int cpr_nl(double lat);

// One frame of each kind for the aircraft.
Frame df17_identification(const Aircraft& a);
Frame df17_airborne_position(const Aircraft& a, int odd);
Frame df17_velocity(const Aircraft& a);
Frame df11_all_call(const Aircraft& a);
Frame df4_altitude(const Aircraft& a);
Frame df5_identity(const Aircraft& a);

// Receiver wire forms.
std::string beast_encode(const Frame& f);  // 0x1a '2'/'3', counter, signal, payload; 0x1a doubled
std::string avr_encode(const Frame& f);    // "*HEX;\n"
std::string avr_mlat_encode(const Frame& f);  // "@<12 hex counter>HEX;\n"

// A fleet flying along straight tracks; each step emits the frames a
// receiver hears in that interval (about 6 per aircraft per second).
class Simulator {
public:
    Simulator(std::vector<Aircraft> fleet, uint32_t seed);
    // Advances the clock by dt seconds and appends the frames of that interval.
    void step(double dt, std::vector<Frame>& out);
    const std::vector<Aircraft>& fleet() const { return fleet_; }
    double now() const { return t_; }

private:
    struct Schedule {
        double next_pos, next_vel, next_ident, next_df11, next_surv;
        int odd;
    };
    std::vector<Aircraft> fleet_;
    std::vector<Schedule> sched_;
    double t_ = 0;
    uint32_t rng_;
};

}  // namespace trafficgen
