// An SBS-1 driver whose poll hands out scripted chunks instead of reading a
// line: each poll delivers the next chunk ("" is a poll that found nothing);
// with the script used up, polls find nothing, or fail when fail_at_end.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "pipeline/sbs1_driver.h"
#include "pipeline/sbs1_packet.h"

class ScriptedSbs1 : public cSBS1 {
public:
    int poll() override {
        ++polls;
        if (chunks.empty()) return fail_at_end ? -1 : 0;
        const std::string c = chunks.front();
        chunks.pop_front();
        push_bytes(reinterpret_cast<const uint8_t*>(c.data()), static_cast<int>(c.size()));
        return static_cast<int>(c.size());
    }

    std::deque<std::string> chunks;
    bool fail_at_end = false;
    int polls = 0;
};

// A framed packet as a byte string.
inline std::string sbs1_frame(uint8_t type, const std::string& payload) {
    uint8_t out[kSbs1MaxFramed];
    const int n = sbs1_build_packet(type, reinterpret_cast<const uint8_t*>(payload.data()),
                                    static_cast<int>(payload.size()), out);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}
