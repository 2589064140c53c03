// Byte-level helpers shared by the JSON reader and writer: finding the next byte that needs a
// closer look many bytes at a time, UTF-8 sequence checks, and string escapes in both directions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__) && !defined(KORVANE_JSON_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

namespace korvane::json_text {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// High bit of each byte equal to `c`. Borrows can flag bytes above a true match, never below it,
// so the lowest flagged byte is always exact; that is the only one the scanners use.
inline std::uint64_t bytesEqual(std::uint64_t word, std::uint8_t c) {
  std::uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighBits;
}
// High bit of each byte below 0x20 or from 0x80 up (control characters and non-ASCII), with the
// same guarantee.
inline std::uint64_t bytesControlOrHigh(std::uint64_t word) {
  return ((word - kOnes * 0x20) | word) & kHighBits;
}
// High bit of each '<', '>' or '&', with the same guarantee ('<' | 2 == '>').
inline std::uint64_t bytesAngleOrAmpersand(std::uint64_t word) {
  return bytesEqual(word | (kOnes * 0x02), '>') | bytesEqual(word, '&');
}
inline constexpr bool kWordScan = std::endian::native == std::endian::little;

#if defined(__SSE2__) && !defined(KORVANE_JSON_PORTABLE_SCAN)
// Sixteen bytes at a time where SSE2 is part of the base instruction set (x86-64). Elsewhere,
// and in the build that tests the portable path, eight bytes at a time in a plain word.
#define KORVANE_JSON_BLOCK_SCAN 1
inline constexpr bool kBlockScan = true;
using Block = __m128i;
inline Block loadBlock(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline Block blockEqual(Block v, char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}
// Signed compare: bytes from 0x80 up are negative, so this also flags them.
inline Block blockControlOrHigh(Block v) {
  return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
}
inline Block blockAngleOrAmpersand(Block v) {
  return _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')),
                      blockEqual(v, '&'));
}
inline Block blockOr(Block a, Block b) {
  return _mm_or_si128(a, b);
}
// One bit per byte, exact; with `v` itself, the bytes from 0x80 up.
inline unsigned blockMask(Block v) {
  return static_cast<unsigned>(_mm_movemask_epi8(v));
}
#else
inline constexpr bool kBlockScan = false;
#endif

// A set of bytes that a scanner stops at, given three ways: per word (the lowest flag exact),
// per 16-byte block where available (every flag exact), and per byte for the tail.
// Each set is a struct with static `word`, `block` and `table` members.

// First position in [p, end) whose byte is in `Stops`.
template <typename Stops>
inline const char* findStop(const char* p, const char* end) {
#ifdef KORVANE_JSON_BLOCK_SCAN
  while (end - p >= 16) {
    unsigned hits = Stops::block(loadBlock(p));
    if (hits != 0) return p + std::countr_zero(hits);
    p += 16;
  }
#endif
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      std::uint64_t hits = Stops::word(load8(p));
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
  }
  while (p < end && !Stops::table[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Like findStop, but copies the bytes it passes over to `w` a block or word at a time: the
// output needs kWriteSlack bytes of room past its end.
template <typename Stops>
inline void copyUntilStop(const char*& pRef, char*& wRef, const char* end) {
  // Locals: stores through a char pointer could alias the references, forcing reloads.
  const char* p = pRef;
  char* w = wRef;
#ifdef KORVANE_JSON_BLOCK_SCAN
  while (end - p >= 16) {
    Block v = loadBlock(p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    unsigned hits = Stops::block(v);
    if (hits != 0) {
      auto run = static_cast<std::size_t>(std::countr_zero(hits));
      pRef = p + run;
      wRef = w + run;
      return;
    }
    p += 16;
    w += 16;
  }
#endif
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      std::uint64_t word = load8(p);
      std::memcpy(w, &word, sizeof word);
      std::uint64_t hits = Stops::word(word);
      if (hits != 0) {
        std::size_t run = static_cast<std::size_t>(std::countr_zero(hits) / 8);
        pRef = p + run;
        wRef = w + run;
        return;
      }
      p += 8;
      w += 8;
    }
  }
  while (p < end && !Stops::table[static_cast<unsigned char>(*p)]) *w++ = *p++;
  pRef = p;
  wRef = w;
}

// Scratch room that writers may fill past the end of what they write: one chunk of a string.
inline constexpr std::size_t kWriteSlack = 64;

// Length of the well-formed UTF-8 sequence that starts at `p` with a byte of 0x80 or more, or 0
// when that byte is not the start of one: then that single byte stands for one U+FFFD.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned lead = p[0];
  std::size_t available = static_cast<std::size_t>(end - p);
  if (lead < 0xC2) return 0;  // a continuation byte, or the lead of an overlong form
  if (lead < 0xE0) return available >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (lead < 0xF0) {
    if (available < 3) return 0;
    unsigned low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong below U+0800
    unsigned high = lead == 0xED ? 0x9F : 0xBF;  // no encoded surrogates
    return p[1] >= low && p[1] <= high && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (available < 4) return 0;
    unsigned low = lead == 0xF0 ? 0x90 : 0x80;   // overlong below U+10000
    unsigned high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return p[1] >= low && p[1] <= high && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// U+2028 and U+2029 are written escaped.
inline bool isLineOrParagraphSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of a validated \uXXXX escape at `p` (at the backslash), pairing surrogates: sets
// `length` to the bytes consumed (6 or 12). Broken surrogates come back as U+FFFD.
std::uint32_t decodeUnicodeEscape(const char* p, const char* end, std::size_t& length);

// Appends the decoded bytes of the validated string whose content starts at `p` (just after the
// opening quotation mark); invalid UTF-8 becomes U+FFFD byte by byte. Returns the position of
// the closing quotation mark.
const char* decodeString(const char* p, const char* end, std::string& out);

// An output buffer that is handed on and emptied whenever it fills, so that a string of any
// length is written through a buffer of fixed size. The writers below write at most up to
// `limit`, and kWriteSlack bytes beyond it as scratch; `flush` takes the bytes before `w` and
// returns where writing goes on.
class Spill {
 public:
  char* limit = nullptr;
  virtual char* flush(char* w) = 0;

 protected:
  ~Spill() = default;
};

// The least room a buffer behind a Spill has before its limit: one escape, or a run worth a copy.
inline constexpr std::size_t kSpillRoom = 64;

// Write a string in quotation marks with the output escapes at `w` and return the new end. From
// validated source text (just after its opening quotation mark; `invalidUtf8` when it holds
// bytes to replace), whose written form the reader has bounded, or from arbitrary bytes, which
// take at most rawStringBound bytes. Without a spill, both need kWriteSlack bytes of room beyond
// that; with one, the string goes out in pieces wherever the buffer fills.
char* writeSourceString(char* w, const char* p, const char* end, bool invalidUtf8,
                        Spill* spill = nullptr);
char* writeRawString(char* w, std::string_view bytes, Spill* spill = nullptr);
// Copies `bytes` that need no escape, in quotation marks, in pieces as the spill fills.
char* writePlainString(char* w, std::string_view bytes, Spill& spill);
// Copies a validated string at `p` (its opening quotation mark; the text ends at `end`, and may
// be read 32 bytes beyond) that holds no escape and nothing that writing changes: its text is
// its written form.
char* copyPlainString(char* w, const char* p, const char* end, Spill* spill);
// Writes a validated string from its text and its copy plan (json_tree::kPlanHeader), the text
// ending at `end`: the runs between the edits are copied, the edits written as the general
// writer would.
char* writePlannedString(char* w, const char* text, const std::uint64_t* plan, const char* end,
                         Spill* spill);
inline std::size_t rawStringBound(std::size_t length) {
  return 6 * length + 2;
}

}  // namespace korvane::json_text
