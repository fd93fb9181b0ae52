// Receiver bytes through the SBS-1 packet parser, arriving in chunks whose
// sizes the input picks. Every packet the parser hands out must be well
// formed, and framing it again and parsing that must give the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/sbs1_packet.h"
#include "tests/pipeline/sbs1_scripted.h"

namespace {

void check_packet(const sbs1_msg_t& m) {
    if (m.payload_len < 0 || m.payload_len > kSbs1MaxPayload) std::abort();
    if (m.packet_len != 3 + m.payload_len + 4) std::abort();
    if (m.packet[0] != kSbs1Dle || m.packet[1] != kSbs1Stx) std::abort();
    if (m.packet_type() == 0x00 || m.packet_type() == kSbs1Dle) std::abort();
    const uint8_t* t = m.packet + 3 + m.payload_len;
    if (t[0] != kSbs1Dle || t[1] != kSbs1Etx || t[2] != (m.crc >> 8) || t[3] != (m.crc & 0xFF) || t[4] != 0)
        std::abort();

    uint8_t framed[kSbs1MaxFramed];
    const int n = sbs1_encode_packet(&m, framed);
    ScriptedSbs1 again;
    again.state = cSBS1::LATER_HUNT;
    again.chunks.emplace_back(reinterpret_cast<const char*>(framed), static_cast<size_t>(n));
    sbs1_msg_t back;
    if (sbs1_read_packet(&again, &back) != 0) std::abort();
    if (back.packet_type() != m.packet_type() || back.payload_len != m.payload_len) std::abort();
    for (int i = 0; i < m.payload_len; ++i)
        if (back.payload()[i] != m.payload()[i]) std::abort();
    if (cSBS1::check_crc(back) != 0 && m.payload_len > 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    ScriptedSbs1 d;
    d.state = (data[0] & 1) ? cSBS1::LATER_HUNT : cSBS1::FIRST_HUNT;
    const size_t chunk = 1 + data[1] % 64;
    for (size_t off = 2; off < size; off += chunk) {
        const size_t n = size - off < chunk ? size - off : chunk;
        d.chunks.emplace_back(reinterpret_cast<const char*>(data + off), n);
    }
    for (int i = 0; i < 100000; ++i) {
        sbs1_msg_t m;
        const int r = sbs1_read_packet(&d, &m);
        if (r == 0) {
            check_packet(m);
        } else if (r == 1 && d.chunks.empty()) {
            break;
        }
        if (d.buffered() < 0 || d.buffered() > cSBS1::kRingBytes) std::abort();
    }
    // The driver's own path over whatever is left.
    modes_message_t out;
    d.read_message(&out);
    return 0;
}
