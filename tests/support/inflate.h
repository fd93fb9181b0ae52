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

// One inflate stream over `in`, appending what it gives to `out`.
class Inflater {
public:
    Inflater(const std::string& in, int window_bits, std::string* out) : out_(out) {
        ok_ = inflateInit2(&zs_, window_bits) == Z_OK;
        out->clear();
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs_.avail_in = static_cast<uInt>(in.size());
    }
    ~Inflater() {
        if (ok_) inflateEnd(&zs_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ok() const { return ok_; }
    // One call of inflate into a fresh output buffer; its result.
    int step(int flush) {
        zs_.next_out = buf_;
        zs_.avail_out = sizeof buf_;
        const int rc = inflate(&zs_, flush);
        out_->append(reinterpret_cast<const char*>(buf_), sizeof buf_ - zs_.avail_out);
        return rc;
    }
    size_t input_left() const { return zs_.avail_in; }
    // Room the last step left unused in its output buffer.
    size_t output_room() const { return zs_.avail_out; }

private:
    z_stream zs_{};
    std::string* out_;
    bool ok_ = false;
    Bytef buf_[65536];
};

// Decompresses `in`, which must be exactly one complete stream of the given
// wrapper (header, data, trailer, nothing after). False with a reason else.
inline bool inflate_one_stream(const std::string& in, int window_bits, std::string* out, std::string* why) {
    Inflater z(in, window_bits, out);
    if (!z.ok()) {
        *why = "inflateInit2 failed";
        return false;
    }
    int rc = Z_OK;
    while (rc == Z_OK) {
        rc = z.step(Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && z.input_left() == 0) break;  // input ended early
    }
    if (rc != Z_STREAM_END) {
        *why = "stream incomplete or damaged (inflate " + std::to_string(rc) + ")";
        return false;
    }
    if (z.input_left() != 0) {
        *why = std::to_string(z.input_left()) + " bytes after the end of the stream";
        return false;
    }
    return true;
}

// Decompresses the start of a stream that may have been cut anywhere: true
// when every byte of `in` is a valid part of one stream (complete or not),
// false with a reason when inflate finds damage or bytes after its end.
inline bool inflate_prefix(const std::string& in, int window_bits, std::string* out, std::string* why) {
    Inflater z(in, window_bits, out);
    if (!z.ok()) {
        *why = "inflateInit2 failed";
        return false;
    }
    int rc = Z_OK;
    while (rc == Z_OK && z.input_left() > 0) rc = z.step(Z_NO_FLUSH);
    // What inflate still holds back once the input is used up.
    while (rc == Z_OK) {
        rc = z.step(Z_SYNC_FLUSH);
        if (z.output_room() != 0) break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        *why = "stream damaged (inflate " + std::to_string(rc) + ")";
        return false;
    }
    if (z.input_left() != 0) {
        *why = std::to_string(z.input_left()) + " bytes after the end of the stream";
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
