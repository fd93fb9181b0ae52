#include "pipeline/modes_crc.h"

#include "foundation/bytes.h"
#include "pipeline/modes_message.h"

bool modes_long_parity_ok(const uint8_t* frame) {
    return modes_parity(frame, 11) == get_be24(frame + 11);
}

bool modes_short_parity_ok(const uint8_t* frame) {
    return modes_parity(frame, 4) == get_be24(frame + 4);
}

void modes_apply_parity(uint8_t* frame, int bits) {
    if (bits != 56 && bits != 112) return;
    const int n = bits / 8 - 3;
    put_be24(frame + n, get_be24(frame + n) ^ modes_parity(frame, n));
}

int shift_bytes_left(uint8_t* buffer, int n) {
    if (n <= 0) return 0;
    const int out = buffer[0] >> 7;
    for (int i = 0; i < n - 1; ++i)
        buffer[i] = static_cast<uint8_t>(buffer[i] << 1 | buffer[i + 1] >> 7);
    buffer[n - 1] = static_cast<uint8_t>(buffer[n - 1] << 1);
    return out;
}

frame_verdict modes_accept_frame(uint8_t* frame, int len, bool crc_check, modes_message_t* out) {
    if (len < 1) return frame_verdict::bad_length;
    const int df = frame[0] >> 3;
    const int need = (frame[0] & 0x80) ? modes_message_t::kLongBytes : modes_message_t::kShortBytes;
    switch (df) {
    case 0: case 4: case 5: case 11:
    case 16: case 17: case 18: case 19: case 20: case 21: case 24:
        break;
    default:
        return frame_verdict::unused_df;
    }
    // A frame cut short would otherwise be read past its end, or completed
    // with whatever the caller's buffer held before.
    if (len != need) return frame_verdict::bad_length;

    switch (df) {
    case 17: case 18: case 19:
        if (crc_check && !modes_long_parity_ok(frame)) return frame_verdict::bad_crc;
        out->modes_copy_frame(frame, need);
        break;
    case 11:
        // An all-call reply whose parity carries an interrogator code is
        // rejected: its address cannot be confirmed.
        if (crc_check && !modes_short_parity_ok(frame)) return frame_verdict::bad_crc;
        out->modes_copy_frame(frame, need);
        put_be24(out->data + 4, 0);
        break;
    default:  // address/parity formats: the parity field yields the address
        modes_apply_parity(frame, need * 8);
        out->modes_copy_frame(frame, need);
        break;
    }
    return frame_verdict::kept;
}
