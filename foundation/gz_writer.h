// Compressing stream writer: bytes written in pieces of any size leave as a
// deflate stream (plain, zlib- or gzip-wrapped), block by block, through an
// output function of the user's. The writer knows no files; the output
// function decides where the blocks go and the writer ignores its result.
//
// Both buffers are part of the object, so writing allocates nothing: input
// waits until 16384 bytes are there (or the stream ends) and each call of the
// output function carries at most 16384 bytes. One thread at a time.
//
// The output function must not close or reopen the writer that is calling
// it: the writer is then in the middle of a deflate pass over its input. It
// may abandon it (an output that cannot store a block says so that way):
// the pass then ends without calling it again.
#pragma once

#include <zlib.h>

#include <cstdint>

class cGzWriter {
public:
    // Receives each compressed block (or, in plain mode, each write).
    typedef int (*output_fn)(const void* bytes, int length, void* user);

    enum : int { kModePlain = 0, kModeZlib = 1, kModeGzip = 2 };
    static constexpr int kBufferSize = 16384;
    static constexpr int kPrintfBufferSize = 2048;

    cGzWriter();
    // An open zlib or gzip stream is finished through the output function,
    // so its user data must still be valid here.
    ~cGzWriter();
    cGzWriter(const cGzWriter&) = delete;
    cGzWriter& operator=(const cGzWriter&) = delete;

    // Starts a stream: 1, or 0 when already open (the first stream goes on),
    // when the mode is unknown or when deflate cannot be set up with `level`.
    int open(output_fn output, void* user, int mode, int level);
    // Adds bytes; dropped when not open. Plain mode hands them on at once
    // and returns the output function's result; otherwise 0.
    int write(const void* bytes, int length);
    // Finishes the stream (the rest and the trailer go out) and clears the
    // open flag.
    void close();
    // Ends the stream without finishing it: the zlib state is released, the
    // waiting input dropped and nothing more reaches the output function.
    // For an output that failed: what it stored so far stays a decodable
    // prefix, where finishing would append a tail that no longer fits on.
    void abandon();
    // Formats like printf (at most 2047 characters) and writes the text.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Compresses the waiting input without forcing output out; with
    // `finish`, ends the stream as close() does. Plain mode: closes. 0.
    int flush(bool finish);

    bool is_open() const { return open_ != 0; }

private:
    void compress(int flush_mode);
    void end_stream();

    uint8_t out_[kBufferSize];
    uint8_t in_[kBufferSize];
    uint32_t in_count_ = 0;
    output_fn output_ = nullptr;
    void* user_ = nullptr;
    uint8_t open_ = 0;
    int mode_ = kModePlain;
    z_stream zs_;
};
