// An nPP::cReader over bytes held in memory, for parsers that read through
// a reader. It can pretend a time-out before given offsets, so a test can
// check that a parse goes on where a slow peer left it, and it ends with a
// chosen result (end of data by default, or an error).
#pragma once

#include <cstring>
#include <set>
#include <string>

#include "foundation/char_reader.h"

namespace testing_support {

class StringReader : public nPP::cReader {
public:
    explicit StringReader(std::string data, int end_result = nPP::kReadEnd)
        : data_(std::move(data)), end_result_(end_result) {}

    // A time-out is reported once, just before the byte at `offset`.
    void time_out_before(size_t offset) { pauses_.insert(offset); }

    int get_char(char* out) override {
        if (pause_here()) return nPP::kReadTimeout;
        if (pos_ >= data_.size()) return end_result_;
        *out = data_[pos_++];
        return nPP::kReadOk;
    }
    int read(char* out, int length, int* count) override {
        *count = 0;
        while (*count < length) {
            char c;
            int r = get_char(&c);
            if (r != nPP::kReadOk) return *count > 0 && r == nPP::kReadEnd ? nPP::kReadOk : r;
            out[(*count)++] = c;
        }
        return nPP::kReadOk;
    }
    int close() override { return 0; }
    int set_timeout(int seconds, int microseconds) override {
        timeout_sec = seconds;
        timeout_usec = microseconds;
        return 0;
    }
    int getline(char* buffer, int length) override {
        buffer[0] = '\0';
        int n = 0;
        while (n < length) {
            char c;
            int r = get_char(&c);
            if (r != nPP::kReadOk) return r;
            if (c == '\n') break;
            if (c != '\r') buffer[n++] = c;
        }
        buffer[n] = '\0';
        return nPP::kReadOk;
    }

    size_t position() const { return pos_; }
    int timeout_sec = -1;
    int timeout_usec = -1;

private:
    bool pause_here() {
        auto it = pauses_.find(pos_);
        if (it == pauses_.end()) return false;
        pauses_.erase(it);
        return true;
    }

    std::string data_;
    int end_result_;
    size_t pos_ = 0;
    std::set<size_t> pauses_;
};

}  // namespace testing_support
