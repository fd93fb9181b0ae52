/*
 * Per-collection aircraft tracks and their upload layout. stats_add_record counts each record
 * under its aircraft key. When the quantised position moves, it pushes the previous position onto
 * the entry's list, newest first, using nodes from a fixed stats_pool_t. stats_build_payload
 * writes a header of tag, time, a zero word and the entry count, then each entry's head and
 * positions.
 */
#include "service/stats_collection.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"

stats_pool_t::stats_pool_t(uint32_t capacity)
    : nodes_(static_cast<stats_node_t*>(std::calloc(capacity, sizeof(stats_node_t)))),
      capacity_(nodes_ != nullptr ? capacity : 0),
      free_(capacity_) {}

stats_pool_t::~stats_pool_t() { std::free(nodes_); }

stats_node_t* stats_pool_t::take() {
    if (free_ == 0) return nullptr;
    // Nodes go out from the highest index down, so the taken ones are always those from free_ to
    // the end.
    return &nodes_[--free_];
}

void stats_pool_t::reset() {
    if (free_ < capacity_) std::memset(&nodes_[free_], 0, (capacity_ - free_) * sizeof(stats_node_t));
    free_ = capacity_;
}

uint32_t stats_record_key(const uint8_t* record) {
    // With bit 0x1000 of the word at byte 14, the key is the whole first word; otherwise it is
    // that word's top 24 bits. Bytes 01 02 03 04 give 0x040302.
    if (get_le16(record + 14) & 0x1000) return get_le32(record);
    return get_le32(record) >> 8;
}

namespace {

// A coordinate in 16-bit units. +32768 units (latitude +90, longitude
// +180) does not fit: the pole is kept one unit short, the meridian is
// the same as -180.
bool quantise_angle(float degrees, float unit, bool wraps, int16_t* out) {
    if (!std::isfinite(degrees)) return false;
    const float q = std::roundf(degrees / unit);
    if (!(q >= -32768.0f && q <= 32768.0f)) return false;
    long v = std::lround(q);
    if (v == 32768) v = wraps ? -32768 : 32767;
    *out = static_cast<int16_t>(v);
    return true;
}

}  // namespace

bool stats_quantise(const uint8_t* record, stats_position_t* out) {
    stats_position_t p;
    if (!quantise_angle(get_le_float(record + 6), kStatsLatUnit, false, &p.lat)) return false;
    if (!quantise_angle(get_le_float(record + 10), kStatsLonUnit, true, &p.lon)) return false;
    const uint32_t field = get_le16(record + 4);
    // With flag 0x8000 the field counts 25-foot steps; otherwise it is feet offset by 2000,
    // floored at 0. Field 400 with the flag and 12000 without both give 10000 feet, stored as 20.
    const uint32_t feet = (get_le16(record + 14) & 0x8000) ? field * 25 : (field > 2000 ? field - 2000 : 0);
    const unsigned alt = static_cast<unsigned>(static_cast<float>(feet) / 500.0f);
    p.alt = static_cast<uint8_t>(alt > 255 ? 255 : alt);
    *out = p;
    return true;
}

int stats_distance(const stats_position_t& a, const stats_position_t& b) {
    return std::abs(a.lat - b.lat) + std::abs(a.lon - b.lon) + std::abs(a.alt - b.alt);
}

void stats_add_record(stats_map_t& map, stats_pool_t& pool, const uint8_t* record) {
    const uint32_t key = stats_record_key(record);
    auto found = map.emplace(key, stats_entry_t());
    stats_entry_t& e = found.first->second;
    if (found.second) {
        e.address = key;
        e.records = 1;
    } else {
        ++e.records;
    }
    stats_position_t p;
    if (!stats_quantise(record, &p)) return;
    // A move of 4 units or less, summed over all three axes, still counts the record but changes
    // no position.
    if (stats_distance(p, e.current) <= 4) return;
    const stats_position_t& c = e.current;
    // An all-zero current, which a fresh entry has, is never pushed. A full list or an empty pool
    // drops the earlier position, but the current one is still replaced.
    if ((c.lat != 0 || c.lon != 0 || c.alt != 0) && e.points < kStatsMaxPoints) {
        stats_node_t* n = pool.take();
        if (n != nullptr) {
            n->lat = c.lat;
            n->lon = c.lon;
            n->alt = c.alt;
            n->next = e.points_head;
            e.points_head = n;
            ++e.points;
        }
    }
    e.current = p;
}

void stats_put_position(uint8_t* out, const stats_position_t& p) {
    put_le16(out, static_cast<uint16_t>(p.lat));
    put_le16(out + 2, static_cast<uint16_t>(p.lon));
    out[4] = p.alt;
}

namespace {

stats_position_t node_position(const stats_node_t& n) {
    stats_position_t p;
    p.lat = n.lat;
    p.lon = n.lon;
    p.alt = n.alt;
    return p;
}

void put_entry_head(uint8_t* out, const stats_entry_t& e, uint16_t points) {
    put_le32(out, e.address);
    put_le16(out + 4, e.records);
    put_le16(out + 6, points);
    stats_put_position(out + 8, e.current);
}

}  // namespace

size_t stats_put_entry(const stats_entry_t& entry, uint8_t* out, size_t room) {
    if (room < kStatsEntrySize) return 0;
    // The head carries the number of positions actually written, so a list cut short to fit the
    // room stays readable.
    const size_t fit = (room - kStatsEntrySize) / kStatsPositionSize;
    uint16_t written = 0;
    uint8_t* at = out + kStatsEntrySize;
    for (const stats_node_t* n = entry.points_head; n != nullptr && written < entry.points && written < fit;
         n = n->next) {
        stats_put_position(at, node_position(*n));
        at += kStatsPositionSize;
        ++written;
    }
    put_entry_head(out, entry, written);
    return static_cast<size_t>(at - out);
}

size_t stats_build_payload(const stats_map_t& map, uint32_t now, uint8_t* out, size_t room) {
    if (room < kStatsHeaderSize) return 0;
    put_le32(out, kStatsTag);
    put_le32(out + 4, now);
    put_le32(out + 8, 0);
    size_t used = kStatsHeaderSize;
    uint32_t entries = 0;
    for (const auto& kv : map) {
        const size_t n = stats_put_entry(kv.second, out + used, room - used);
        // Entries follow the map's order, and the first one whose head does not fit ends the
        // payload.
        if (n == 0) break;
        used += n;
        ++entries;
    }
    put_le32(out + 12, entries);
    return used;
}

void stats_print_entry(const stats_entry_t& e, FILE* f) {
    if (f == nullptr) f = stdout;
    std::fprintf(f, "0x%06x [%u] %.1f,%.1f@%u", static_cast<unsigned>(e.address), static_cast<unsigned>(e.records),
                 e.current.lat * (180.0 / 65536), e.current.lon * (360.0 / 65536), e.current.alt * 500u);
    if (e.points_head != nullptr) std::fputc(':', f);
    for (const stats_node_t* n = e.points_head; n != nullptr; n = n->next)
        std::fprintf(f, " %.1f,%.1f@%u", n->lat * (180.0 / 65536), n->lon * (360.0 / 65536), n->alt * 500u);
    std::fputc('\n', f);
}

bool stats_write_position(const stats_position_t& p, FILE* f) {
    uint8_t b[kStatsPositionSize];
    stats_put_position(b, p);
    return std::fwrite(b, sizeof b, 1, f) == 1;
}

bool stats_write_entry(const stats_entry_t& e, FILE* f) {
    uint8_t head[kStatsEntrySize];
    // The head states e.points and every node is written. The two agree because stats_add_record
    // counts each node it links.
    put_entry_head(head, e, e.points);
    if (std::fwrite(head, sizeof head, 1, f) != 1) return false;
    for (const stats_node_t* n = e.points_head; n != nullptr; n = n->next)
        if (!stats_write_position(node_position(*n), f)) return false;
    return true;
}
