// Numbers: from validated JSON number text to a double, and from a double to its one written form.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::json_number {

// The bytes that can continue a number that was validated when it was read.
inline constexpr std::array<bool, 256> kNumberBytes = [] {
  std::array<bool, 256> table{};
  for (char c : {'.', 'e', 'E', '+', '-'}) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Ends at the first byte that cannot continue a number that was validated when it was read.
inline const char* tokenEnd(const char* p) {
  while (kNumberBytes[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The nearest double, ties to even; too large a magnitude gives a signed infinity, too small a
// signed zero. `token` must already be well-formed.
double parse(std::string_view token);

// True when `token` is already the written form of its value: then it is copied as it stands,
// which skips both conversions for the short integers and decimals that most events carry.
bool isWrittenForm(std::string_view token);
// For a token of more digits, in plain decimal (no exponent, no leading zeros, no trailing
// fraction zeros): whether its digits are the fewest that read back as its value, and of those
// the nearest to it, which is what writing produces. Worked out exactly in integers, without
// writing the value; false where the value is beyond that arithmetic (then it is converted).
bool isNearestOfFewestDigits(std::string_view token);
// The same for the token's digits without its sign, `dot` its decimal point or null.
bool isNearestOfFewestDigits(const char* begin, const char* dot, const char* end);
// The same for the token's significant digits as one integer (at most 17 of them), how many of
// them are fraction digits, and the token's value.
bool isNearestOfFewestDigits(std::uint64_t digits, int fractionDigits, double value);
// Up to this many significant digits any decimal has its own double, which no shorter decimal
// shares; 0.000001 is the smallest magnitude written in plain decimal.
inline constexpr std::size_t kMostExactDigits = 15;
inline constexpr std::ptrdiff_t kMostPlainFractionZeros = 5;

// The shortest digits that read back as `value` (finite), laid out in plain decimal for zero and
// for magnitudes in [1e-6, 1e21), in exponent form otherwise. `write` puts them at `w`, with room
// for kMaxWrittenLength bytes, and returns the new end.
char* write(char* w, double value);
void append(std::string& out, double value);

// The longest text that `write` produces.
inline constexpr std::size_t kMaxWrittenLength = 25;

}  // namespace korvane::json_number
