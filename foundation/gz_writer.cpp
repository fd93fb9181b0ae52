#include "foundation/gz_writer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// deflateInit2's window bits: 15 for a zlib wrapper, 15 + 16 for gzip.
int window_bits(int mode) { return mode == cGzWriter::kModeZlib ? 15 : 31; }
constexpr int kMemLevel = 8;

}  // namespace

cGzWriter::cGzWriter() { std::memset(&zs_, 0, sizeof zs_); }

cGzWriter::~cGzWriter() {
    if (open_ && mode_ != kModePlain) close();
}

int cGzWriter::open(output_fn output, void* user, int mode, int level) {
    if (open_) return 0;
    if (mode != kModePlain && mode != kModeZlib && mode != kModeGzip) return 0;
    mode_ = mode;
    std::memset(&zs_, 0, sizeof zs_);  // zalloc/zfree null: zlib's own
    output_ = output;
    user_ = user;
    in_count_ = 0;
    if (mode != kModePlain &&
        deflateInit2(&zs_, level, Z_DEFLATED, window_bits(mode), kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        open_ = 0;
        return 0;
    }
    open_ = 1;
    return 1;
}

int cGzWriter::write(const void* bytes, int length) {
    if (!open_ || length <= 0 || bytes == nullptr) return 0;
    if (mode_ == kModePlain) return output_ ? output_(bytes, length, user_) : 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t left = static_cast<uint32_t>(length);
    while (left > 0 && open_) {
        uint32_t n = kBufferSize - in_count_;
        if (n > left) n = left;
        std::memcpy(in_ + in_count_, p, n);
        in_count_ += n;
        p += n;
        left -= n;
        if (in_count_ == kBufferSize) compress(Z_NO_FLUSH);
    }
    return 0;
}

// Deflate takes the waiting input in one go; output leaves a buffer at a
// time and the loop goes on only while deflate filled the buffer, which is
// the one case in which it may hold more. An output function that abandons
// the writer ends the loop: the zlib state is gone.
void cGzWriter::compress(int flush_mode) {
    zs_.next_in = in_;
    zs_.avail_in = in_count_;
    do {
        zs_.next_out = out_;
        zs_.avail_out = kBufferSize;
        deflate(&zs_, flush_mode);
        const int produced = kBufferSize - static_cast<int>(zs_.avail_out);
        if (produced > 0 && output_) output_(out_, produced, user_);
    } while (open_ && zs_.avail_out == 0);
    in_count_ = 0;
}

void cGzWriter::end_stream() {
    compress(Z_FINISH);
    if (open_) deflateEnd(&zs_);
}

void cGzWriter::close() {
    // A closed writer's zlib state is already released.
    if (open_ && mode_ != kModePlain) end_stream();
    open_ = 0;
}

void cGzWriter::abandon() {
    if (open_ && mode_ != kModePlain) deflateEnd(&zs_);
    open_ = 0;
    in_count_ = 0;
}

void cGzWriter::printf(const char* format, ...) {
    char text[kPrintfBufferSize];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n <= 0) return;
    if (n >= kPrintfBufferSize) n = kPrintfBufferSize - 1;
    write(text, n);
}

int cGzWriter::flush(bool finish) {
    if (mode_ == kModePlain) {
        open_ = 0;
        return 0;
    }
    if (!open_) return 0;
    if (finish) {
        end_stream();
        open_ = 0;
    } else {
        compress(Z_NO_FLUSH);
    }
    return 0;
}
