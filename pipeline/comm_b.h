// Comm-B register inference. A DF20/DF21 reply carries 56 bits of Comm-B
// data (MB) but not the number of the register that produced them, so each
// known register runs a plausibility check over the bits and the reply is
// used only when exactly one register accepts it.
//
// Bit numbering: MB bit 1 is the most significant bit of reply byte 4, MB
// bit 56 the least significant bit of byte 10. The checks receive the MB
// field as W, a word in which bit n-1 holds MB bit n (bytes 4..10 each
// bit-reversed, byte 4 lowest). Signed fields are two's complement, as
// aircraft send them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// W from bytes 4..10 of a 14-byte reply.
uint64_t comm_b_word(const uint8_t* reply);

class BDSInterface {
public:
    virtual ~BDSInterface() = default;
    // Plausibility test over W; decodes the register's fields while testing.
    // Valid only right after reset().
    bool check(uint64_t w) { return check_mb(mb_from_word(w)); }
    virtual int type() const = 0;
    virtual void reset() {}

    // The MB field as a 56-bit number, MB bit 1 most significant: the
    // layout every check reads its fields from.
    static uint64_t mb_from_word(uint64_t w);
    virtual bool check_mb(uint64_t mb) = 0;
};

class BDS10 : public BDSInterface {
public:
    int type() const override { return 1; }
    bool check_mb(uint64_t mb) override;
};

class BDS17 : public BDSInterface {
public:
    int type() const override { return 2; }
    bool check_mb(uint64_t mb) override;
};

class BDS20 : public BDSInterface {
public:
    int type() const override { return 3; }
    void reset() override { callsign_.clear(); }
    bool check_mb(uint64_t mb) override;
    const std::string& callsign() const { return callsign_; }

private:
    std::string callsign_;
};

class BDS25 : public BDSInterface {
public:
    int type() const override { return 4; }
    void reset() override { text_.clear(); }
    bool check_mb(uint64_t) override { return false; }

private:
    std::string text_;
};

class BDS30 : public BDSInterface {
public:
    int type() const override { return 5; }
    bool check_mb(uint64_t) override { return false; }
};

class BDS40 : public BDSInterface {
public:
    int type() const override { return 6; }
    void reset() override;
    bool check_mb(uint64_t mb) override;

    bool hasMcpAltitude() const { return has_mcp_; }
    bool hasFmsAltitude() const { return has_fms_; }
    bool hasBaroSetting() const { return has_baro_; }
    bool hasModesOrSource() const { return has_modes_or_source_; }
    bool hasModes() const { return has_modes_; }
    bool hasTargetSource() const { return has_source_; }
    virtual uint16_t mcpAltitude() const { return mcp_; }
    virtual uint16_t fmsAltitude() const { return fms_; }
    virtual float baroSetting() const { return baro_; }
    virtual uint8_t modeByte() const { return mode_byte_; }
    bool approachMode() const { return (mode_byte_ & 1) != 0; }
    bool altHoldMode() const { return (mode_byte_ & 2) != 0; }
    bool vnavMode() const { return (mode_byte_ & 4) != 0; }
    int targetSource() const { return source_; }

private:
    bool has_mcp_ = false, has_fms_ = false, has_baro_ = false;
    bool has_modes_or_source_ = false, has_modes_ = false, has_source_ = false;
    uint16_t mcp_ = 0, fms_ = 0;
    float baro_ = 0;
    uint8_t mode_byte_ = 0;
    uint8_t modes_ = 0;
    int source_ = 0;
};

class BDS43 : public BDSInterface {
public:
    int type() const override { return 9; }
    bool check_mb(uint64_t mb) override;
};

class BDS44 : public BDSInterface {
public:
    int type() const override { return 10; }
    void reset() override;
    bool check_mb(uint64_t mb) override;
    virtual uint16_t windSpeed() const { return wind_speed_; }
    virtual float staticAirTemperature() const { return temperature_; }
    virtual uint8_t figureOfMerit() const { return fom_; }
    virtual uint16_t averageStaticPressure() const { return pressure_; }

private:
    uint16_t wind_speed_ = 0;
    float temperature_ = 0;
    uint8_t fom_ = 0;
    uint16_t pressure_ = 0;
};

class BDS45 : public BDSInterface {
public:
    int type() const override { return 11; }
    void reset() override;
    bool check_mb(uint64_t mb) override;
    virtual float staticAirTemperature() const { return temperature_; }
    virtual uint16_t averageStaticPressure() const { return pressure_; }
    virtual uint16_t radioHeight() const { return radio_height_; }
    virtual int turbulence() const { return hazard_[0]; }
    virtual int windShear() const { return hazard_[1]; }
    virtual int microburst() const { return hazard_[2]; }
    virtual int icing() const { return hazard_[3]; }
    virtual int wakeVortex() const { return hazard_[4]; }

private:
    float temperature_ = 0;
    uint16_t pressure_ = 0;
    uint16_t radio_height_ = 0;
    int hazard_[5] = {};
};

class BDS50 : public BDSInterface {
public:
    int type() const override { return 7; }
    void reset() override;
    bool check_mb(uint64_t mb) override;
    virtual float rollAngle() const { return roll_; }
    virtual uint16_t groundSpeed() const { return gs_; }
    virtual uint16_t trueAirspeed() const { return tas_; }
    virtual float trueTrack() const { return track_; }
    virtual float trackAngleRate() const { return track_rate_; }
    virtual bool hasRollAngle() const { return has_roll_; }
    virtual bool hasGroundSpeed() const { return has_gs_; }
    virtual bool hasTrueAirspeed() const { return has_tas_; }
    virtual bool hasTrueTrack() const { return has_track_; }
    virtual bool hasTrackAngleRate() const { return has_track_rate_; }

private:
    bool has_roll_ = false, has_gs_ = false, has_tas_ = false, has_track_ = false, has_track_rate_ = false;
    float roll_ = 0;
    uint16_t gs_ = 0, tas_ = 0;
    float track_ = 0, track_rate_ = 0;
};

class BDS60 : public BDSInterface {
public:
    int type() const override { return 8; }
    void reset() override;
    bool check_mb(uint64_t mb) override;
    virtual uint16_t indicatedAirspeed() const { return ias_; }
    virtual float mach() const { return mach_; }
    virtual int16_t baroAltitudeRate() const { return baro_rate_; }
    virtual int16_t inertialVerticalRate() const { return inertial_rate_; }
    virtual float magneticHeading() const { return heading_; }
    virtual bool hasHeading() const { return has_heading_; }
    virtual bool hasIndicatedAirspeed() const { return has_ias_; }
    virtual bool hasMach() const { return has_mach_; }
    virtual bool hasBaroAltitudeRate() const { return has_baro_rate_; }
    virtual bool hasInertialVerticalRate() const { return has_inertial_rate_; }

private:
    bool has_heading_ = false, has_ias_ = false, has_mach_ = false, has_baro_rate_ = false,
         has_inertial_rate_ = false;
    float heading_ = 0;
    uint16_t ias_ = 0;
    float mach_ = 0;
    int16_t baro_rate_ = 0, inertial_rate_ = 0;
};

// Owns one object of each register class, in the fixed order of the guess.
class BDSPossibilitiesFactory {
public:
    BDSPossibilitiesFactory();
    virtual ~BDSPossibilitiesFactory() = default;
    virtual const std::vector<std::shared_ptr<BDSInterface>>& possibilities() const { return list_; }

private:
    std::vector<std::shared_ptr<BDSInterface>> list_;
};

class BDSGuesser {
public:
    explicit BDSGuesser(std::shared_ptr<BDSPossibilitiesFactory> f) : factory_(std::move(f)) {}
    // The one register whose check accepts bytes 4..10 of the 14-byte
    // reply, or empty when none or more than one does. The object is shared
    // and reused by the next guess: read its values at once.
    std::shared_ptr<BDSInterface> guess(const uint8_t* reply) const;
    // The same without touching reference counts (the decoder's hot path).
    BDSInterface* guess_raw(const uint8_t* reply) const;

private:
    std::shared_ptr<BDSPossibilitiesFactory> factory_;
};

class BDSGuesserFactory {
public:
    virtual ~BDSGuesserFactory() = default;
    virtual std::shared_ptr<BDSGuesser> create();
};
