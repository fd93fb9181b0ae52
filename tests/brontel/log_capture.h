// Routes the library's log into two string streams for the life of the
// object, then back to the console streams.
#pragma once

#include <iostream>
#include <mutex>
#include <streambuf>
#include <sstream>
#include <string>
#include <vector>

#include "util/log.h"

// A string sink that the test thread may read while library threads write.
class SyncBuf : public std::streambuf {
public:
    std::string str() {
        std::lock_guard<std::mutex> g(m_);
        return data_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        data_.clear();
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> g(m_);
            data_ += static_cast<char>(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> g(m_);
        data_.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::mutex m_;
    std::string data_;
};

class LogCapture {
public:
    // Summed lines start afresh too: what an earlier capture counted does
    // not hold back the first line of this one.
    LogCapture() : out_(&outBuf_), err_(&errBuf_) {
        LOG_resetRepeated();
        LOG_setStreams(out_, err_);
    }
    ~LogCapture() { LOG_setStreams(std::cout, std::cerr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string out() { return outBuf_.str(); }
    std::string err() { return errBuf_.str(); }
    std::string all() { return out() + err(); }
    bool contains(const std::string& needle) { return all().find(needle) != std::string::npos; }
    size_t count(const std::string& needle) {
        std::string s = all();
        size_t n = 0;
        for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
        return n;
    }
    static std::vector<std::string> lines(const std::string& s) {
        std::vector<std::string> v;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    void clear() {
        outBuf_.clear();
        errBuf_.clear();
    }

private:
    SyncBuf outBuf_;
    SyncBuf errBuf_;
    std::ostream out_;
    std::ostream err_;
};
