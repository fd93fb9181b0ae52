/*
 * Builds and parses MLAT payloads in svc message buffers. Builders set type, sub-type and length
 * with msg_init and write little-endian fields at fixed offsets. Readers check type and length
 * before any field and cut counts to what the payload holds. data_packet_t fills entries into its
 * own message, keeping count, base second and byte length. It writes its eight-byte head only in
 * seal, so append can restart the packet at any point.
 */
#include "service/mlat_messages.h"

#include <cmath>
#include <cstring>

#include "foundation/bytes.h"

namespace mlat {

namespace {

// memcpy takes the float's bit pattern without breaking aliasing rules; the bits then go out
// little-endian.
void put_f32(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_le32(p, bits);
}

// Truncated towards zero like a cast, but a value no int32 holds (a
// receiver's garbage) goes to the nearest end instead of being undefined.
int32_t truncate_i32(double v) {
    if (!std::isfinite(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// A text into a fixed field: terminated, the rest zero.
void put_text(uint8_t* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text == nullptr) return;
    // Stopping at size - 1 keeps the last byte zero: a 40-character alias in the 32-byte field
    // keeps 31 characters.
    const size_t n = strnlen(text, size - 1);
    std::memcpy(field, text, n);
}

}  // namespace

void build_registration(service_msg_t& m, const registration_t& r) {
    svc::msg_init(m, kTypeRegistration, kRegistrationSubtype, static_cast<uint16_t>(kRegistrationSize));
    uint8_t* p = m.payload();
    // Zeroing first leaves bytes 12-15 and 71, which nothing writes, at 0.
    std::memset(p, 0, kRegistrationSize);
    put_f32(p, static_cast<float>(r.lat));
    put_f32(p + 4, static_cast<float>(r.lon));
    put_le32(p + 8, static_cast<uint32_t>(truncate_i32(r.altitude)));
    put_text(p + 16, kAliasSize, r.alias);
    put_text(p + 48, kHwaddrSize, r.hwaddr);
    p[68] = r.volunteer ? 1 : 0;
    p[69] = 1;
    p[70] = r.force_timesync ? 1 : 0;
}

uint32_t seen_entry(uint32_t address, bool position_recent, uint8_t nic) {
    uint32_t w = address & 0xFFFFFF;
    // Address 0x4CA123, recent, NIC 9 gives 0x89000000 | 0x4CA123 = 0x894CA123; a NIC above 15
    // keeps only its low four bits.
    if (position_recent) w |= 0x80000000u | static_cast<uint32_t>(nic & 15) << 24;
    return w;
}

void build_time_ref_candidates(service_msg_t& m, const uint8_t* records, unsigned n) {
    if (n > kMaxCandidates) n = kMaxCandidates;
    // Cut to 43 records, the payload is at most 1376 bytes; with n 0 nothing is copied.
    const size_t len = 32 * static_cast<size_t>(n);
    svc::msg_init(m, kTypeTimeRefs, kTimeRefsCandidates, static_cast<uint16_t>(len));
    if (len) std::memcpy(m.payload(), records, len);
}

void build_time_ref_volunteer(service_msg_t& m, const uint32_t* addresses, unsigned n) {
    if (n > kMaxVolunteer) n = kMaxVolunteer;
    svc::msg_init(m, kTypeTimeRefs, kTimeRefsVolunteer, static_cast<uint16_t>(4 + 4 * n));
    put_le32(m.payload(), n);
    for (unsigned i = 0; i < n; ++i) put_le32(m.payload() + 4 + 4 * i, addresses[i]);
}

bool read_mlat_session(const service_msg_t& m, uint32_t* id, bool* time_ref_service) {
    if (m.type() != svc::PT_SESSION || m.length() < 4) return false;
    *id = get_le32(m.payload());
    *time_ref_service = (m.subtype() & 1) != 0;
    return true;
}

unsigned request_count(const service_msg_t& m) {
    if (m.type() != kTypeList) return 0;
    // Trailing bytes short of a word are ignored: a 10-byte payload holds 2 addresses.
    const unsigned n = m.length() / 4;
    return n < kMaxRequested ? n : kMaxRequested;
}

uint32_t request_address(const service_msg_t& m, unsigned i) { return get_le32(m.payload() + 4 * i); }

bool read_accepted(const service_msg_t& m, uint32_t* count) {
    if (m.type() != kTypeTimeRefs || m.subtype() != kTimeRefsAccepted || m.length() < 4) return false;
    // The length is at least 4 here, so this cannot wrap; a 12-byte payload claiming 5 gives count
    // 2.
    const uint32_t room = (m.length() - 4u) / 4u;
    const uint32_t n = get_le32(m.payload());
    *count = n < room ? n : room;
    return true;
}

uint32_t accepted_address(const service_msg_t& m, uint32_t i) { return get_le32(m.payload() + 4 + 4 * i); }

bool read_timestamp_error(const service_msg_t& m, int32_t* seconds) {
    if (m.type() != kTypeTimestampError || m.length() < 4) return false;
    *seconds = static_cast<int32_t>(get_le32(m.payload()));
    return true;
}

bool read_temp_server(const service_msg_t& m, temp_server_t* out) {
    if (m.type() != kTypeTempServer || m.length() < kTempServerSize) return false;
    const uint8_t* p = m.payload();
    const size_t host_len = strnlen(reinterpret_cast<const char*>(p), kTempHostSize);
    if (host_len == 0 || host_len == kTempHostSize) return false;
    const uint16_t port = get_le16(p + 128);
    const uint32_t validity = get_le32(p + 132);
    if (port == 0 || validity == 0) return false;
    std::memcpy(out->host, p, host_len);
    out->host[host_len] = 0;
    out->port = port;
    out->tcp = p[130] != 0;
    out->validity = validity;
    return true;
}

data_packet_t::data_packet_t() { svc::msg_init(msg_, kTypeUnused, 0, 0); }

data_packet_t::fit data_packet_t::fits(uint32_t sod) const {
    if (count_ == 0) return fit::append;
    // A frame at second 5 after a packet based at 86390, past midnight, must go out first.
    if (sod < base_) return fit::send_first;
    // Unsigned difference: base 1000 and sod 1251 are 251 apart, so the packet restarts.
    if (sod - base_ > kMaxSpan) return fit::restart;
    return fit::append;
}

void data_packet_t::append(uint32_t sod, uint32_t nsec, const uint8_t* frame, bool long_frame, bool time_reference) {
    const size_t entry = long_frame ? kLongEntry : kShortEntry;
    // A packet that could not be sent is never written past its buffer.
    if (fits(sod) != fit::append || count_ == 0 || length_ + entry > svc::kMaxPayload) {
        // Resetting makes sod the base and starts writing after the head that seal fills; a
        // send_first frame the caller did not flush also drops the frames held.
        count_ = 0;
        base_ = sod;
        length_ = kHeadSize;
    }
    uint8_t* p = msg_.payload() + length_;
    // Nanoseconds stay below 2^30, so the two top bits are free for flags.
    uint32_t word = nsec & 0x3FFFFFFFu;
    if (long_frame) word |= 0x80000000u | (time_reference ? 0x40000000u : 0);
    put_le32(p, word);
    // Entry sizes are 4 + 7 + 1 = 12 short and 4 + 14 + 1 + 1 = 20 long; the offset byte holds sod
    // - base, at most 250.
    const size_t n = long_frame ? 14 : 7;
    std::memcpy(p + 4, frame, n);
    p[4 + n] = static_cast<uint8_t>(sod - base_);
    if (long_frame) p[4 + n + 1] = 0;
    length_ += entry;
    ++count_;
}

service_msg_t& data_packet_t::seal() {
    svc::msg_init(msg_, kTypeData, 0, static_cast<uint16_t>(length_));
    put_le32(msg_.payload(), count_);
    put_le32(msg_.payload() + 4, base_);
    return msg_;
}

void data_packet_t::clear() {
    // With count_ 0 the next append restarts, which also sets length_ back to the head size.
    count_ = 0;
    base_ = 0;
    length_ = 0;
}

}  // namespace mlat
