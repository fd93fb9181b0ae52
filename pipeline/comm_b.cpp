/*
 * Decides which Comm-B register produced a 56-bit MB field and decodes that register's values.
 * Bytes 4..10 of a reply become MB as a 56-bit number with MB bit 1 most significant. Each
 * register class then requires zero fields under clear status bits, zero reserved bits and
 * in-range values, storing what it decodes as it goes. BDSPossibilitiesFactory holds one object
 * per register; BDSGuesser resets and tests each in turn and returns the one that alone accepts.
 * Those objects are reused, so their values hold only until the next guess on the same factory.
 */
#include "pipeline/comm_b.h"

#include <array>
#include <cmath>

namespace {

// MB a-b, bit a most significant.
constexpr uint32_t field(uint64_t mb, int a, int b) {
    // MB bit n sits at bit 56-n of the number, so field(mb, 1, 8) shifts by 48 and masks 0xFF,
    // giving the top byte.
    return static_cast<uint32_t>((mb >> (56 - b)) & ((1ull << (b - a + 1)) - 1));
}
constexpr bool bit(uint64_t mb, int n) { return ((mb >> (56 - n)) & 1) != 0; }
// Two's complement value of a sign bit followed by n magnitude bits.
constexpr int32_t signed_field(uint64_t mb, int sign_bit, int n) {
    // Example: sign bit 2 with n = 9 reads bits 3..11; raw 500 with the sign set gives 500 - 512 =
    // -12.
    int32_t raw = static_cast<int32_t>(field(mb, sign_bit + 1, sign_bit + n));
    return bit(mb, sign_bit) ? raw - (1 << n) : raw;
}

// Bit reversal of every byte value: 0x01 maps to 0x80, and 0x10 to 0x08.
constexpr std::array<uint8_t, 256> make_reverse() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= 0x80 >> b;
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr std::array<uint8_t, 256> kReverse = make_reverse();

// Indexed by a 6-bit character code: '#' marks codes that make the register reject, and '_' a
// space that is dropped.
const char kAlphabet[] = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ#####_###############0123456789######";

}  // namespace

uint64_t comm_b_word(const uint8_t* reply) {
    uint64_t w = 0;
    // Byte 4, reversed, lands lowest, so the top bit of reply[4] (MB bit 1) becomes W bit 0.
    for (int i = 0; i < 7; ++i) w |= static_cast<uint64_t>(kReverse[reply[4 + i]]) << (8 * i);
    return w;
}

uint64_t BDSInterface::mb_from_word(uint64_t w) {
    uint64_t mb = 0;
    // Inverse of comm_b_word: W byte i, reversed back, goes to shift 48 - 8i, so W byte 0 becomes
    // the top byte of MB.
    for (int i = 0; i < 7; ++i) mb |= static_cast<uint64_t>(kReverse[(w >> (8 * i)) & 0xFF]) << (48 - 8 * i);
    return mb;
}

// Accepts only when bits 1..8 read 0x10 and bits 10..16 are zero; bit 9 is not examined.
bool BDS10::check_mb(uint64_t mb) { return field(mb, 1, 8) == 0x10 && field(mb, 10, 16) == 0; }

bool BDS17::check_mb(uint64_t mb) { return field(mb, 25, 28) == 0 && field(mb, 30, 56) == 0; }

bool BDS20::check_mb(uint64_t mb) {
    if (field(mb, 1, 8) != 0x20) return false;
    char text[8];
    int n = 0;
    // Eight 6-bit characters from bit 9 on; one invalid code rejects the register, and a space is
    // removed wherever it stands, so A, space, B reads AB.
    for (int i = 0; i < 8; ++i) {
        char c = kAlphabet[field(mb, 9 + 6 * i, 14 + 6 * i)];
        if (c == '#') return false;
        if (c != '_') text[n++] = c;
    }
    // callsign_ changes only after every character has passed.
    callsign_.assign(text, static_cast<size_t>(n));
    return true;
}

// Assigning a default object clears every has_ flag, which check_mb only ever sets.
void BDS40::reset() { *this = BDS40(); }

bool BDS40::check_mb(uint64_t mb) {
    const bool s_mcp = bit(mb, 1), s_fms = bit(mb, 14), s_baro = bit(mb, 27), s_modes = bit(mb, 48),
               s_src = bit(mb, 54);
    // A clear status bit requires its field to be zero, or the bits are taken as not coming from
    // this register.
    if (!s_mcp && field(mb, 2, 13)) return false;
    if (!s_fms && field(mb, 15, 26)) return false;
    if (!s_baro && field(mb, 28, 39)) return false;
    if (!s_modes && field(mb, 49, 51)) return false;
    if (!s_src && field(mb, 55, 56)) return false;
    if (field(mb, 40, 47) || field(mb, 52, 53)) return false;
    // At least one status bit must be set, so an all-zero MB is not taken for this register.
    if (!(s_mcp || s_fms || s_baro || s_modes || s_src)) return false;
    if (s_mcp) {
        // Altitude in 16-ft steps; the has_ flag is set before the range test, but the guesser
        // never returns a register whose check failed.
        mcp_ = static_cast<uint16_t>(field(mb, 2, 13) * 16);
        has_mcp_ = true;
        if (mcp_ > 50000) return false;
    }
    if (s_fms) {
        fms_ = static_cast<uint16_t>(field(mb, 15, 26) * 16);
        has_fms_ = true;
        if (fms_ > 50000) return false;
    }
    if (s_baro) {
        // Raw value in tenths above 800: raw 2132 gives 1013.2.
        baro_ = static_cast<float>(field(mb, 28, 39) / 10.0 + 800.0);
        has_baro_ = true;
        if (baro_ < 800.0f || baro_ > 1209.5f) return false;
    }
    if (s_modes) {
        modes_ = static_cast<uint8_t>(field(mb, 49, 51));
        has_modes_ = has_modes_or_source_ = true;
    }
    if (s_src) {
        source_ = static_cast<int>(field(mb, 55, 56));
        has_source_ = has_modes_or_source_ = true;
    }
    // The mode bits go low and the source above them: modes 5 with source 2 gives 5 + 16 = 21.
    mode_byte_ = static_cast<uint8_t>((s_modes ? modes_ : 0) + 8 * (s_src ? source_ : 0));
    return true;
}

bool BDS43::check_mb(uint64_t mb) {
    const bool s1 = bit(mb, 1), s2 = bit(mb, 13), s3 = bit(mb, 26);
    // Three status bits each guard the field after them; bits 43..56 must be zero, and the
    // register keeps no values for the caller.
    if (!s1 && field(mb, 3, 12)) return false;
    if (!s2 && field(mb, 14, 25)) return false;
    if (!s3 && field(mb, 27, 42)) return false;
    if (field(mb, 43, 56)) return false;
    return s1 || s2 || s3;
}

void BDS44::reset() { *this = BDS44(); }

bool BDS44::check_mb(uint64_t mb) {
    const bool s_wind = bit(mb, 5), s_press = bit(mb, 35), s_hum = bit(mb, 50);
    // The wind status guards the temperature magnitude too.
    if (!s_wind && (field(mb, 6, 14) || field(mb, 15, 23) || field(mb, 25, 34))) return false;
    if (!s_press && field(mb, 36, 46)) return false;
    if (!s_hum && field(mb, 51, 56)) return false;
    if (!(s_wind || s_press || s_hum)) return false;
    // Wind speed and temperature are range-tested even when the wind status is clear; the zero
    // rule above leaves them 0, which passes unless sign bit 24 is set (-1024 × 0.25 = -256 °C
    // fails).
    wind_speed_ = static_cast<uint16_t>(field(mb, 6, 14));
    if (wind_speed_ > 250) return false;
    // Quarter-degree steps from sign bit 24 and bits 25..34: raw -100 gives -25.0 °C, and the open
    // interval (-80, 60) rejects both ends.
    temperature_ = static_cast<float>(signed_field(mb, 24, 10) * 0.25);
    if (!(temperature_ > -80.0f && temperature_ < 60.0f)) return false;
    // Bits 1..4 are accepted only up to 4.
    fom_ = static_cast<uint8_t>(field(mb, 1, 4));
    if (fom_ > 4) return false;
    pressure_ = static_cast<uint16_t>(s_press ? field(mb, 36, 46) : 0);
    return pressure_ <= 2048;
}

void BDS45::reset() { *this = BDS45(); }

bool BDS45::check_mb(uint64_t mb) {
    const bool s_temp = bit(mb, 16), s_press = bit(mb, 27), s_rh = bit(mb, 39);
    if (!s_temp && field(mb, 18, 26)) return false;
    if (!s_press && field(mb, 28, 38)) return false;
    if (!s_rh && field(mb, 40, 51)) return false;
    bool any = s_temp || s_press || s_rh;
    // Five hazard pairs: a status at bits 1, 4, 7, 10 and 13, each followed by a 2-bit level that
    // must be zero while its status is clear.
    for (int h = 0; h < 5; ++h) {
        const int s = 1 + 3 * h;
        if (!bit(mb, s) && field(mb, s + 1, s + 2)) return false;
        any = any || bit(mb, s);
    }
    if (!any || field(mb, 52, 56)) return false;
    // Sign bit 17 counts even under a clear temperature status: sign set with zero magnitude gives
    // -512 × 0.25 = -128 and rejects.
    temperature_ = static_cast<float>(signed_field(mb, 17, 9) * 0.25);
    if (!(temperature_ > -80.0f && temperature_ < 60.0f)) return false;
    pressure_ = static_cast<uint16_t>(s_press ? field(mb, 28, 38) : 0);
    if (pressure_ > 2048) return false;
    // 16-ft steps, stored as 0 when absent; raw 250 gives 4000, the largest value accepted.
    radio_height_ = static_cast<uint16_t>(s_rh ? field(mb, 40, 51) * 16 : 0);
    if (radio_height_ > 4000) return false;
    for (int h = 0; h < 5; ++h) {
        const int s = 1 + 3 * h;
        // A hazard with clear status reads 0, the same as level 0.
        hazard_[h] = bit(mb, s) ? static_cast<int>(field(mb, s + 1, s + 2)) : 0;
    }
    return true;
}

void BDS50::reset() { *this = BDS50(); }

bool BDS50::check_mb(uint64_t mb) {
    const bool s_roll = bit(mb, 1), s_track = bit(mb, 12), s_gs = bit(mb, 24), s_rate = bit(mb, 35),
               s_tas = bit(mb, 46);
    if (!s_roll && field(mb, 3, 11)) return false;
    if (!s_track && field(mb, 13, 23)) return false;
    if (!s_gs && field(mb, 25, 34)) return false;
    if (!s_rate && field(mb, 36, 45)) return false;
    if (!s_tas && field(mb, 47, 56)) return false;
    if (!(s_roll || s_track || s_gs || s_rate || s_tas)) return false;
    if (s_roll) {
        // 45/256 degree per unit: raw -128 gives -22.5; anything beyond ±30 rejects.
        roll_ = static_cast<float>(signed_field(mb, 2, 9) * 45.0 / 256.0);
        has_roll_ = true;
        if (std::fabs(roll_) > 30.0f) return false;
    }
    if (s_gs) {
        gs_ = static_cast<uint16_t>(field(mb, 25, 34) * 2);
        has_gs_ = true;
    }
    // Tested outside the status branch: gs_ stays 0 when absent, which passes.
    if (gs_ > 500) return false;
    if (s_tas) {
        tas_ = static_cast<uint16_t>(field(mb, 47, 56) * 2);
        has_tas_ = true;
        if (tas_ > 500) return false;
    }
    // Ground speed and true airspeed more than 100 kt apart reject, so 300 and 420 fail.
    if (has_gs_ && has_tas_ && std::abs(static_cast<int>(tas_) - static_cast<int>(gs_)) > 100) return false;
    if (s_track) {
        // 90/512 degree per unit with sign bit 13; a negative angle wraps, so magnitude 512 with
        // the sign set gives -512, then -90°, then 270°.
        double t = signed_field(mb, 13, 10) * 90.0 / 512.0;
        if (t < 0) t += 360.0;
        track_ = static_cast<float>(t);
        has_track_ = true;
        if (track_ < 0.0f || track_ > 360.0f) return false;
    }
    if (s_rate) {
        // 1/32 degree per second per unit; anything beyond ±16 rejects.
        track_rate_ = static_cast<float>(signed_field(mb, 36, 9) * 8.0 / 256.0);
        has_track_rate_ = true;
        if (track_rate_ < -16.0f || track_rate_ > 16.0f) return false;
    }
    return true;
}

void BDS60::reset() { *this = BDS60(); }

bool BDS60::check_mb(uint64_t mb) {
    const bool s_hdg = bit(mb, 1), s_ias = bit(mb, 13), s_mach = bit(mb, 24), s_baro = bit(mb, 35),
               s_ivr = bit(mb, 46);
    if (!s_hdg && field(mb, 2, 12)) return false;
    if (!s_ias && field(mb, 14, 23)) return false;
    if (!s_mach && field(mb, 25, 34)) return false;
    if (!s_baro && field(mb, 36, 45)) return false;
    if (!s_ivr && field(mb, 47, 56)) return false;
    if (!(s_hdg || s_ias || s_mach || s_baro || s_ivr)) return false;
    if (s_hdg) {
        // Same scaling and wrap as the true track of BDS50.
        double h = signed_field(mb, 2, 10) * 90.0 / 512.0;
        if (h < 0) h += 360.0;
        heading_ = static_cast<float>(h);
        has_heading_ = true;
        if (heading_ < 0.0f || heading_ > 360.0f) return false;
    }
    if (s_ias) {
        ias_ = static_cast<uint16_t>(field(mb, 14, 23));
        has_ias_ = true;
        // Zero, or 550 kt and above, rejects.
        if (ias_ == 0 || ias_ >= 550) return false;
    }
    if (s_mach) {
        // 2.048/512 = 0.004 Mach per unit: raw 200 gives 0.8; 1.0 or more rejects.
        mach_ = static_cast<float>(field(mb, 25, 34) * 2.048 / 512.0);
        has_mach_ = true;
        if (!(mach_ >= 0.0f && mach_ < 1.0f)) return false;
    }
    if (s_baro) {
        // 32 ft/min per unit from sign bit 36: raw -50 gives -1600; anything beyond ±5000 rejects.
        baro_rate_ = static_cast<int16_t>(signed_field(mb, 36, 9) * 32);
        has_baro_rate_ = true;
        if (std::abs(baro_rate_) > 5000) return false;
    }
    if (s_ivr) {
        inertial_rate_ = static_cast<int16_t>(signed_field(mb, 47, 9) * 32);
        has_inertial_rate_ = true;
        if (std::abs(inertial_rate_) > 5000) return false;
    }
    return true;
}

BDSPossibilitiesFactory::BDSPossibilitiesFactory() {
    // Eleven registers in a fixed order; BDS25 and BDS30 never accept, since their check_mb
    // returns false.
    list_.reserve(11);
    list_.push_back(std::make_shared<BDS10>());
    list_.push_back(std::make_shared<BDS17>());
    list_.push_back(std::make_shared<BDS20>());
    list_.push_back(std::make_shared<BDS25>());
    list_.push_back(std::make_shared<BDS30>());
    list_.push_back(std::make_shared<BDS40>());
    list_.push_back(std::make_shared<BDS43>());
    list_.push_back(std::make_shared<BDS44>());
    list_.push_back(std::make_shared<BDS45>());
    list_.push_back(std::make_shared<BDS50>());
    list_.push_back(std::make_shared<BDS60>());
}

BDSInterface* BDSGuesser::guess_raw(const uint8_t* reply) const {
    // Same as mb_from_word(comm_b_word(reply)): MB is bytes 4..10 in order.
    uint64_t mb = 0;
    for (int i = 4; i <= 10; ++i) mb = mb << 8 | reply[i];
    BDSInterface* found = nullptr;
    for (const auto& r : factory_->possibilities()) {
        // Every register is reset before its check, so its decoded values and has_ flags come from
        // this reply alone.
        r->reset();
        if (!r->check_mb(mb)) continue;
        // A second acceptance ends the search: an ambiguous reply yields no register, and the
        // remaining registers are neither reset nor tested.
        if (found != nullptr) return nullptr;
        found = r.get();
    }
    // The object stays owned by the factory's list.
    return found;
}

std::shared_ptr<BDSInterface> BDSGuesser::guess(const uint8_t* reply) const {
    BDSInterface* r = guess_raw(reply);
    if (r == nullptr) return nullptr;
    // Maps the raw pointer back to the owning shared_ptr by scanning the same list.
    for (const auto& p : factory_->possibilities())
        if (p.get() == r) return p;
    return nullptr;
}

std::shared_ptr<BDSGuesser> BDSGuesserFactory::create() {
    // Each guesser gets its own set of register objects, so guesses through different guessers do
    // not overwrite each other's decoded values.
    return std::make_shared<BDSGuesser>(std::make_shared<BDSPossibilitiesFactory>());
}
