// Classifying the bytes of a string 64 at a time, one bit per byte, so that a scanner handles
// each byte that needs a closer look without passing over the plain ones one by one, and tells
// escaped characters from the rest without stopping at every backslash. SSE2 where it is part of
// the base instruction set (x86-64); elsewhere, and in the build that tests the portable path,
// plain 64-bit words with exact byte tests.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json_text.h"

namespace korvane::json_text {

inline constexpr std::size_t kChunk = 64;

// The 64 bytes from `p`, or the bytes up to `end` followed by NULs when fewer are left (a NUL is
// a control character, which no scanner passes over).
class Chunk {
 public:
  Chunk(const char* p, const char* end) {
    if (static_cast<std::size_t>(end - p) >= kChunk) {
      load(p);
    } else {
      char padded[kChunk] = {};
      std::memcpy(padded, p, static_cast<std::size_t>(end - p));
      load(padded);
    }
  }

#ifdef KORVANE_JSON_BLOCK_SCAN
  // Copies the 64 bytes to `w`, padding included.
  void store(char* w) const {
    for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16 * i), v_[i]);
  }
  template <typename Test>
  std::uint64_t mask(Test test) const {
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint64_t{blockMask(test(v_[i]))} << (16 * i);
    return bits;
  }
  std::uint64_t equal(char c) const {
    return mask([c](Block v) { return blockEqual(v, c); });
  }
  std::uint64_t controlOrHigh() const {
    return mask([](Block v) { return blockControlOrHigh(v); });
  }
  std::uint64_t high() const {
    return mask([](Block v) { return v; });
  }
  std::uint64_t angleOrAmpersand() const {
    return mask([](Block v) { return blockAngleOrAmpersand(v); });
  }

 private:
  void load(const char* p) {
    for (int i = 0; i < 4; ++i) v_[i] = loadBlock(p + 16 * i);
  }
  Block v_[4];
#else
  void store(char* w) const {
    std::memcpy(w, w_, kChunk);
  }
  template <typename Test>
  std::uint64_t mask(Test test) const {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= gather(test(w_[i])) << (8 * i);
    return bits;
  }
  std::uint64_t equal(char c) const {
    return mask([c](std::uint64_t w) { return exactEqual(w, static_cast<std::uint8_t>(c)); });
  }
  std::uint64_t controlOrHigh() const {
    // The low seven bits plus 0x60 reach the high bit exactly when they are 0x20 or more.
    return mask([](std::uint64_t w) { return (~((w & kLow7) + kOnes * 0x60) | w) & kHighBits; });
  }
  std::uint64_t high() const {
    return mask([](std::uint64_t w) { return w & kHighBits; });
  }
  std::uint64_t angleOrAmpersand() const {
    return mask(
        [](std::uint64_t w) { return exactEqual(w | (kOnes * 0x02), '>') | exactEqual(w, '&'); });
  }

 private:
  static constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  // High bit of each byte equal to `c`, and of no other: no borrow crosses a byte.
  static std::uint64_t exactEqual(std::uint64_t w, std::uint8_t c) {
    std::uint64_t x = w ^ (kOnes * c);
    return ~(((x & kLow7) + kLow7) | x | kLow7);
  }
  // The high bits of the eight bytes as the low eight bits, byte 0 lowest (little-endian).
  static std::uint64_t gather(std::uint64_t highBits) {
    if constexpr (std::endian::native == std::endian::big) highBits = __builtin_bswap64(highBits);
    return (highBits * 0x0002040810204081ULL) >> 56;
  }
  void load(const char* p) {
    std::memcpy(w_, p, kChunk);
  }
  std::uint64_t w_[8];
#endif
};

// Number of set bits. std::popcount is a library call where the base instruction set has no
// population count (x86-64 before POPCNT); this is a dozen instructions inline.
inline int countBits(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555ULL;
  bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((bits * 0x0101010101010101ULL) >> 56);
}

// Which bytes of a chunk are escaped, that is, follow a backslash that is itself not escaped,
// given the chunk's backslashes; the chunk starts outside any escape. `escapesNext` tells that the
// last byte is a backslash escaping the first byte of what follows.
inline std::uint64_t escapedBytes(std::uint64_t backslashes, bool& escapesNext) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  const std::uint64_t follows = backslashes << 1;
  // A run of backslashes escapes the byte after it when its length is odd: adding the run's start
  // carries through the run, and the parity of where the carry lands tells the length's.
  const std::uint64_t oddStarts = backslashes & ~kEven & ~follows;
  std::uint64_t evenRuns;
  escapesNext = __builtin_add_overflow(oddStarts, backslashes, &evenRuns);
  return (kEven ^ (evenRuns << 1)) & follows;
}

}  // namespace korvane::json_text
