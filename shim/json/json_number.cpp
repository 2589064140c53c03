#include "json_number.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fast_float/fast_float.h>

namespace korvane::json_number {

namespace {

constexpr int kMostFractionDigits = 19;  // 10^19 still fits a word

// `digits` followed by the decimal digits in [p, end), eight at a time where there are as many:
// each byte less '0', then pairs, quads and the eight combined by one multiplication each.
std::uint64_t appendDigits(std::uint64_t digits, const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, p, sizeof eight);
      eight = ((eight & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
      eight = ((eight & 0x00FF00FF00FF00FF) * 6553601) >> 16;
      eight = ((eight & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
      digits = digits * 100000000 + eight;
    }
  }
  for (; p < end; ++p) digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
  return digits;
}

}  // namespace

double parse(std::string_view token) {
  double value = 0;
  // The grammar was checked by the reader; overflow shows in the result as an infinity.
  fast_float::from_chars(token.data(), token.data() + token.size(), value);
  return value;
}

bool isNearestOfFewestDigits(std::string_view token) {
  const char* p = token.data();
  const char* const end = p + token.size();
  if (*p == '-') ++p;
  const char* const dot =
      static_cast<const char*>(std::memchr(p, '.', static_cast<std::size_t>(end - p)));
  return isNearestOfFewestDigits(p, dot, end);
}

bool isNearestOfFewestDigits(const char* begin, const char* dot, const char* end) {
  // The significant digits as one integer, and how many of them are fraction digits.
  const int fractionDigits = dot != nullptr ? static_cast<int>(end - dot - 1) : 0;
  if (fractionDigits > kMostFractionDigits) return false;
  const char* first = begin;  // the first significant digit
  if (*first == '0' && dot != nullptr) {
    first = dot + 1;
    while (first < end && *first == '0') ++first;
  }
  const auto significant = static_cast<int>(end - first) - (dot != nullptr && dot > first ? 1 : 0);
  constexpr int kMostDigits = 17;  // no double needs more
  if (significant == 0 || significant > kMostDigits) return false;
  std::uint64_t digits = 0;
  if (dot != nullptr && dot > first) {
    digits = appendDigits(digits, first, dot);
    digits = appendDigits(digits, dot + 1, end);
  } else {
    digits = appendDigits(digits, first, end);
  }
  // Both the digits and the power of ten are doubles exactly, so one correctly rounded division
  // gives the nearest double to their quotient, as reading the token would.
  constexpr std::uint64_t kMostExactInteger = std::uint64_t{1} << 53;
  constexpr int kMostExactPower = 22;
  static constexpr double kExactPowers[kMostExactPower + 1] = {
      1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double value = digits <= kMostExactInteger && fractionDigits <= kMostExactPower
                           ? static_cast<double>(digits) / kExactPowers[fractionDigits]
                           : parse(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  return isNearestOfFewestDigits(digits, fractionDigits, value);
}

bool isNearestOfFewestDigits(std::uint64_t digits, int fractionDigits, double parsed) {
  if (fractionDigits > kMostFractionDigits) return false;
  // value = mantissa * 2^-shift exactly.
  const auto bits = std::bit_cast<std::uint64_t>(std::fabs(parsed));
  const auto biased = static_cast<int>(bits >> 52);
  constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
  const std::uint64_t mantissa = (bits & (kHidden - 1)) | kHidden;
  const int shift = 1075 - biased;
  // Fractions only (the value below 2^53), and no more than the arithmetic below holds.
  constexpr int kMostShift = 66;
  if (biased == 0 || shift <= 0 || shift > kMostShift) return false;
  // Every quantity scaled by 10^fractionDigits * 2^(shift + 2), which makes them all integers:
  // the value, the ends of the interval of decimals that read back as it (half-way to each
  // neighbouring double; the one below is nearer when the mantissa is a power of two), and one
  // unit of the token's last digit.
  __extension__ typedef unsigned __int128 Wide;  // both 64-bit targets have it
  constexpr auto kPowersOfTen = [] {
    std::array<std::uint64_t, kMostFractionDigits + 1> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& entry : powers) {
      entry = power;
      power *= 10;
    }
    return powers;
  }();
  const Wide scale = kPowersOfTen[static_cast<std::size_t>(fractionDigits)];
  const Wide value = Wide{4 * mantissa} * scale;
  const Wide upper = value + 2 * scale;
  const Wide lower = value - (mantissa == kHidden && biased > 1 ? 1 : 2) * scale;
  const bool endsReadBack = mantissa % 2 == 0;  // ties go to the even mantissa
  const int unitShift = shift + 2;
  auto readsBack = [&](std::uint64_t decimal) {
    const Wide scaled = Wide{decimal} << unitShift;
    return endsReadBack ? scaled >= lower && scaled <= upper : scaled > lower && scaled < upper;
  };
  // The token is the value rounded to its number of digits, strictly nearer than any other
  // decimal of that many digits...
  const Wide written = Wide{digits} << unitShift;
  const Wide distance = written > value ? written - value : value - written;
  if (2 * distance >= (Wide{1} << unitShift)) return false;
  // ...and no decimal with one digit fewer reads back as the value (nor, then, any shorter one).
  const std::uint64_t below = digits / 10 * 10;
  return !readsBack(below) && !readsBack(below + 10);
}

bool isWrittenForm(std::string_view token) {
  // Up to 15 significant digits, any decimal has its own double and no shorter decimal shares
  // it, so a token without exponent, leading zeros or trailing fraction zeros is its shortest
  // form; it only has to fall inside the plain-decimal range.
  std::size_t i = token.size() > 0 && token[0] == '-' ? 1 : 0;
  std::size_t digits = 0;
  bool zeroInteger = token.size() > i && token[i] == '0';
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) ++digits;
  if (i == token.size()) return digits <= kMostExactDigits || isNearestOfFewestDigits(token);
  if (token[i] != '.') return false;
  std::size_t fractionStart = ++i;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) ++digits;
  if (i != token.size() || token.back() == '0') return false;
  if (zeroInteger) {
    std::size_t leadingZeros = 0;
    while (token[fractionStart + leadingZeros] == '0') ++leadingZeros;
    if (leadingZeros > static_cast<std::size_t>(kMostPlainFractionZeros)) return false;
  }
  return digits <= kMostExactDigits || isNearestOfFewestDigits(token);
}

void append(std::string& out, double value) {
  char text[kMaxWrittenLength];
  out.append(text, static_cast<std::size_t>(write(text, value) - text));
}

char* write(char* text, double value) {
  std::size_t n = 0;
  if (std::signbit(value)) text[n++] = '-';
  if (value == 0) {
    text[n++] = '0';
    return text + n;
  }
  char shortest[32];
  auto result =
      std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
  // shortest: [-]d[.ddd]e(+|-)dd[d]
  const char* p = shortest;
  if (*p == '-') ++p;
  char digits[20];
  std::size_t digitCount = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[digitCount++] = *p;
  }
  ++p;  // 'e'
  bool negativeExponent = *p == '-';
  int exponent = 0;
  for (++p; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (negativeExponent) exponent = -exponent;

  int count = static_cast<int>(digitCount);
  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {  // 0.000ddd
      text[n++] = '0';
      text[n++] = '.';
      for (int z = -1; z > exponent; --z) text[n++] = '0';
      for (int d = 0; d < count; ++d) text[n++] = digits[d];
    } else if (exponent + 1 >= count) {  // ddd000
      for (int d = 0; d < count; ++d) text[n++] = digits[d];
      for (int z = count; z <= exponent; ++z) text[n++] = '0';
    } else {  // dd.ddd
      for (int d = 0; d <= exponent; ++d) text[n++] = digits[d];
      text[n++] = '.';
      for (int d = exponent + 1; d < count; ++d) text[n++] = digits[d];
    }
  } else {
    text[n++] = digits[0];
    if (count > 1) {
      text[n++] = '.';
      for (int d = 1; d < count; ++d) text[n++] = digits[d];
    }
    text[n++] = 'e';
    text[n++] = negativeExponent ? '-' : '+';
    int magnitude = negativeExponent ? -exponent : exponent;
    char reversed[4];
    int r = 0;
    do {
      reversed[r++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    while (r > 0) text[n++] = reversed[--r];
  }
  return text + n;
}

}  // namespace korvane::json_number
