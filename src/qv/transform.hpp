// The trading channel's frame transform: the body (the bytes between the
// header and the terminator) is one bit string, rotated by one bit to the
// left before sending and to the right after receiving. Header and
// terminator are left as they are, and the two rotations are exact inverses.
#pragma once

#include <cstddef>

namespace qv {

// Rotate `n` bytes at `in` one bit to the left into `out` (no overlap).
inline void rotate_body_left(const unsigned char* in, unsigned char* out, size_t n) {
  if (n == 0) return;
  for (size_t i = 0; i + 1 < n; ++i)
    out[i] = static_cast<unsigned char>((in[i] << 1) | (in[i + 1] >> 7));
  out[n - 1] = static_cast<unsigned char>((in[n - 1] << 1) | (in[0] >> 7));
}

// Rotate `n` bytes at `in` one bit to the right into `out` (no overlap).
inline void rotate_body_right(const unsigned char* in, unsigned char* out, size_t n) {
  if (n == 0) return;
  out[0] = static_cast<unsigned char>((in[0] >> 1) | (in[n - 1] << 7));
  for (size_t i = 1; i < n; ++i)
    out[i] = static_cast<unsigned char>((in[i] >> 1) | (in[i - 1] << 7));
}

}  // namespace qv
