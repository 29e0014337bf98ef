#include "key_bytes_posix.h"

namespace {

// 1 to 3: that many continuation bytes of a UTF-8 character still to come.
constexpr int after_escape = 4;
constexpr int in_control_sequence = 5;  // ESC [ parameters, up to a final byte
constexpr int in_single_shift = 6;      // ESC O, one byte to come

constexpr unsigned char escape = 0x1b;

int starting_with(unsigned char byte)
{
    if (byte == escape) {
        return after_escape;
    }
    if (byte >= 0xc2 && byte <= 0xdf) {
        return 1;
    }
    if (byte >= 0xe0 && byte <= 0xef) {
        return 2;
    }
    if (byte >= 0xf0 && byte <= 0xf4) {
        return 3;
    }
    return between_keys;
}

}  // namespace

int after_key_byte(int state, unsigned char byte)
{
    switch (state) {
    case after_escape:
        if (byte == '[') {
            return in_control_sequence;
        }
        if (byte == 'O') {
            return in_single_shift;
        }
        return starting_with(byte);  // Alt with a key, or Escape twice
    case in_control_sequence:
        if (byte >= 0x20 && byte <= 0x3f) {
            return in_control_sequence;
        }
        return byte >= 0x40 && byte <= 0x7e ? between_keys : starting_with(byte);
    case in_single_shift:
        return between_keys;
    case 1:
    case 2:
    case 3:
        return (byte & 0xc0U) == 0x80U ? state - 1 : starting_with(byte);
    default:
        return starting_with(byte);
    }
}
