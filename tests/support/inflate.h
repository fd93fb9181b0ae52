// Decompression through zlib's own inflate, for checking what the
// compressing writer produced.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>

namespace testing_support {

constexpr int kZlibWindow = 15;  // zlib wrapper
constexpr int kGzipWindow = 31;  // gzip wrapper

// Decompresses `in`, which must be exactly one complete stream of the given
// wrapper (header, data, trailer, nothing after). False with a reason else.
inline bool inflate_one_stream(const std::string& in, int window_bits, std::string* out, std::string* why) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) {
        *why = "inflateInit2 failed";
        return false;
    }
    out->clear();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    char buf[65536];
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out->append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended early
    }
    const size_t left = zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        *why = "stream incomplete or damaged (inflate " + std::to_string(rc) + ")";
        return false;
    }
    if (left != 0) {
        *why = std::to_string(left) + " bytes after the end of the stream";
        return false;
    }
    return true;
}

// Decompresses the start of a stream that may have been cut anywhere: true
// when every byte of `in` is a valid part of one stream (complete or not),
// false with a reason when inflate finds damage or bytes after its end.
inline bool inflate_prefix(const std::string& in, int window_bits, std::string* out, std::string* why) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) {
        *why = "inflateInit2 failed";
        return false;
    }
    out->clear();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    char buf[65536];
    while (rc == Z_OK && zs.avail_in > 0) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out->append(buf, sizeof buf - zs.avail_out);
    }
    // What inflate still holds back once the input is used up.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_SYNC_FLUSH);
        out->append(buf, sizeof buf - zs.avail_out);
        if (zs.avail_out != 0) break;
    }
    const size_t left = zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        *why = "stream damaged (inflate " + std::to_string(rc) + ")";
        return false;
    }
    if (left != 0) {
        *why = std::to_string(left) + " bytes after the end of the stream";
        return false;
    }
    return true;
}

// Bytes that deflate cannot shrink.
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

}  // namespace testing_support
