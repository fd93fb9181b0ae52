// A stand-in satellite modem: a pty whose slave the link opens. It reads
// only when asked (so it can leave the pty to fill up), checks the framing
// of every uplink line ("@", lower-case hexadecimal pairs, ";\n", at most
// 683 characters), decodes each with satellite_downlink_decode, and can send
// command bytes down the line or hang up. A pty has no RTS/CTS lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/satellite.h"
#include "support/test_support.h"

class FakeModem {
public:
    struct Line {
        std::string text;  // as received, with "@" and ";\n"
        std::vector<uint8_t> packet;
        std::vector<uint32_t> addresses;  // the records decoded
        unsigned type() const { return packet.empty() ? 16u : packet[0] >> 4; }
    };

    explicit FakeModem(uint32_t fallback_time = 0) : fallback_(fallback_time) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name) path_ = name;
    }
    ~FakeModem() { hang_up(); }
    FakeModem(const FakeModem&) = delete;
    FakeModem& operator=(const FakeModem&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Takes in whatever the line holds now, without waiting.
    void read_available() {
        if (master_ < 0) return;
        for (;;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            pending_.append(buf, static_cast<size_t>(n));
            split();
        }
    }
    // Reads until `cond` holds or the deadline passes.
    bool wait_for(const std::function<bool()>& cond,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return testing_support::wait_until(
            [&] {
                read_available();
                return cond();
            },
            timeout);
    }
    bool wait_lines(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return wait_for([&] { return lines.size() >= n; }, timeout);
    }

    // Bytes down the line, as the modem hands on a command.
    bool send(const std::string& bytes) {
        return master_ >= 0 && ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void hang_up() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    std::vector<Line> lines;
    std::vector<std::string> faults;  // lines whose framing is wrong
    std::string pending_;             // bytes of a line not yet ended
    satellite_downlink_table_t table;

private:
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }
    void split() {
        size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            take(pending_.substr(0, end + 1));
            pending_.erase(0, end + 1);
        }
    }
    void take(const std::string& text) {
        const size_t n = text.size();
        bool good = n >= 3 && n <= kSatelliteLineMax && text[0] == '@' && text[n - 2] == ';' && (n - 3) % 2 == 0;
        Line line;
        line.text = text;
        for (size_t i = 1; good && i + 2 < n; i += 2) {
            const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0) {
                good = false;
                break;
            }
            line.packet.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        if (!good) {
            faults.push_back(text);
            return;
        }
        line.addresses = satellite_downlink_decode(line.packet.data(), static_cast<uint16_t>(line.packet.size()),
                                                   table, fallback_);
        lines.push_back(line);
    }

    int master_ = -1;
    std::string path_;
    uint32_t fallback_;
};
