#ifndef BLOCKLEAK_KEY_BYTES_POSIX_H
#define BLOCKLEAK_KEY_BYTES_POSIX_H

// Where the bytes read from a terminal stand within a key: a key press can
// arrive as several bytes (an escape sequence for an arrow or function key,
// a character of several bytes in UTF-8), and the rest of a key must not be
// left for the next reader of the terminal.

constexpr int between_keys = 0;

// The state after `byte`, given the state before it (between_keys at the
// start).
int after_key_byte(int state, unsigned char byte);

#endif
