// The last-position map: where aircraft were last seen on or near the
// ground, kept across restarts in a file of 20-byte little-endian records
// (address, latitude, longitude, altitude, time) in ascending address
// order. Surface decoding uses its entries as references.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "pipeline/decoder.h"

namespace {

constexpr size_t kRecord = 20;

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int cDecoder::lpmap_load(const std::string& path) {
    lpmap_enabled_ = 1;
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return 0;
    uint8_t rec[kRecord];
    while (std::fread(rec, 1, kRecord, f) == kRecord) {
        const uint32_t address = get_le32(rec);
        if (address & 0xFF000000u) break;
        lpmap_entry_t e{get_le_float(rec + 4), get_le_float(rec + 8), static_cast<int32_t>(get_le32(rec + 12)),
                        get_le32(rec + 16)};
        // A damaged file must not plant NaN or impossible references.
        if (!std::isfinite(e.lat) || !std::isfinite(e.lon) || std::fabs(e.lat) > 90.0f || std::fabs(e.lon) > 180.0f)
            continue;
        lpmap_[address] = e;
    }
    std::fclose(f);
    return 1;
}

const lpmap_entry_t* cDecoder::lpmap_find(const aircraft_t& a) const {
    auto it = lpmap_.find(a.address);
    return it == lpmap_.end() ? nullptr : &it->second;
}

int cDecoder::lpmap_mark(aircraft_t& a) {
    if (lpmap_find(a) == nullptr) return 0;
    a.es_position = 1;
    return 1;
}

void cDecoder::lpmap_update(aircraft_t& a) {
    auto it = lpmap_.find(a.address);
    const uint32_t time = it == lpmap_.end() ? 0 : it->second.time;
    lpmap_[a.address] = {static_cast<float>(a.lat), static_cast<float>(a.lon), a.altitude, time};
    // 64-bit signed seconds: a position stamp behind the last save must not
    // wrap into a rewrite on every update.
    if (static_cast<int64_t>(a.position_time.tv_sec) - last_save_ > 119) {
        last_save_ = clock_();
        lpmap_write(lpmap_path_);
    }
}

int cDecoder::lpmap_write(const std::string& path) const {
    // A temporary file beside the target, created exclusively (a planted
    // symlink is not followed), then renamed over it: a crash never leaves
    // a torn map and nothing else is ever truncated.
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back(0);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<uint8_t> buf;
    buf.reserve(lpmap_.size() * kRecord);
    uint8_t rec[kRecord];
    for (const auto& kv : lpmap_) {
        put_le32(rec, kv.first);
        put_le_float(rec + 4, kv.second.lat);
        put_le_float(rec + 8, kv.second.lon);
        put_le32(rec + 12, static_cast<uint32_t>(kv.second.altitude));
        put_le32(rec + 16, kv.second.time);
        buf.insert(buf.end(), rec, rec + kRecord);
    }
    bool ok = write_all(fd, buf.data(), buf.size());
    ok = (::fchmod(fd, 0644) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
    if (!ok) ::unlink(name.data());
    return ok ? 1 : 0;
}
