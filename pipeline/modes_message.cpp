/*
 * Reads a frame's address according to its downlink format, and copies frame bytes into a message,
 * never past its capacity.
 */
#include "pipeline/modes_message.h"

#include <cstring>

#include "foundation/bytes.h"

// DF18 example: CF 1 with address 0x4840D6 gives 0x4840D6 | MODES_ADDR_ANON; CF 5 with the IMF bit
// set, or CF 3, gives 0. DF 16, 20 and 21 read bytes 11..13, the parity field of a long frame.
uint32_t modes_message_t::modes_address() const {
    const uint32_t aa = get_be24(data + 1);
    const int cf = data[0] & 7;
    const bool imf = (data[4] & 1) != 0;
    switch (modes_df()) {
    case 11:
    case 17:
        return aa;
    case 18:
        switch (cf) {
        case 0: return aa;
        case 1: return aa | MODES_ADDR_ANON;
        case 2: return imf ? (aa | MODES_ADDR_TISB_OTHER) : aa;
        case 5: return imf ? 0 : (aa | MODES_ADDR_ADSR);
        default: return 0;
        }
    case 19:
        return cf == 0 ? aa : 0;
    case 0:
    case 4:
    case 5:
        return get_be24(data + 4);
    case 16:
    case 20:
    case 21:
        return get_be24(data + 11);
    default:
        return 0;
    }
}

// Lengths other than 7 or 14 are clamped to 16 bytes, and zero or a negative length copies
// nothing, so `data` keeps its old bytes.
void modes_message_t::modes_copy_frame(const uint8_t* source, int n) {
    // Copies of a known length compile to a few moves instead of a call:
    // every message passes here.
    if (n == kLongBytes)
        std::memcpy(data, source, kLongBytes);
    else if (n == kShortBytes)
        std::memcpy(data, source, kShortBytes);
    else if (n > 0)
        std::memcpy(data, source, static_cast<size_t>(n < kCapacity ? n : kCapacity));
}
