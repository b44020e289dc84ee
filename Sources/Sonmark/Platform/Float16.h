/*
 * Converts between a 32-bit float and the bits of a half by integer operations alone, with memcpy
 * to reach the float's bits. Both directions set the sign aside and branch on the exponent range.
 * Widening is exact for numbers; only narrowing rounds.
 */
#pragma once

#include <cstdint>
#include <cstring>

namespace sonmark {

// IEEE 754 binary16 conversions, round to nearest even, NaN kept quiet.
inline uint16_t floatToHalfBits(float value) {
  uint32_t x;
  std::memcpy(&x, &value, sizeof x);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t absolute = x & 0x7FFFFFFFu;
  if (absolute >= 0x7F800000u) {  // Inf or NaN
    return static_cast<uint16_t>(sign | 0x7C00u | (absolute > 0x7F800000u ? 0x0200u : 0u));
  }
  if (absolute >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds to Inf
  if (absolute < 0x38800000u) {  // subnormal or zero in half precision
    // Below 2^-25, half the smallest subnormal, everything rounds to a signed zero; 2^-25 itself
    // is a tie that the code below sends to even, also zero.
    if (absolute < 0x33000000u) return static_cast<uint16_t>(sign);
    const uint32_t exponent = absolute >> 23;
    const uint32_t mantissa = (absolute & 0x007FFFFFu) | 0x00800000u;
    const uint32_t shift = 126u - exponent;  // 14..24
    uint32_t half = mantissa >> shift;
    const uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1u);
    if (remainder > halfway || (remainder == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Subtracting 112 << 23 rebiases the exponent from 127 to 15: 1.0f, 0x3F800000, becomes 0x3C00.
  // A carry from rounding up runs into the exponent, which is the right next value.
  uint32_t half = ((absolute - 0x38000000u) >> 13);
  const uint32_t remainder = absolute & 0x1FFFu;
  if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

inline float halfBitsToFloat(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1Fu;
  uint32_t mantissa = bits & 0x3FFu;
  uint32_t result;
  if (exponent == 0) {
    if (mantissa == 0) {
      result = sign;
    } else {
      uint32_t e = 113;  // 127 - 15 + 1
      // Shifts the leading one up to bit 10: for bits 0x0001 that takes ten steps, so e ends at
      // 103 and the result is 2^-24.
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
      }
      result = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
  } else if (exponent == 0x1F) {
    result = sign | 0x7F800000u | (mantissa << 13);
  } else {
    result = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &result, sizeof value);
  return value;
}

}  // namespace sonmark
