#include "json_number.h"

#include <charconv>
#include <cmath>

#include <fast_float/fast_float.h>

namespace korvane::json_number {

double parse(std::string_view token) {
  double value = 0;
  // The grammar was checked by the reader; overflow shows in the result as an infinity.
  fast_float::from_chars(token.data(), token.data() + token.size(), value);
  return value;
}

bool isWrittenForm(std::string_view token) {
  // Up to 15 significant digits, any decimal has its own double and no shorter decimal shares
  // it, so a token without exponent, leading zeros or trailing fraction zeros is its shortest
  // form; it only has to fall inside the plain-decimal range.
  std::size_t i = token.size() > 0 && token[0] == '-' ? 1 : 0;
  std::size_t digits = 0;
  bool zeroInteger = token.size() > i && token[i] == '0';
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) ++digits;
  if (i == token.size()) return digits <= kMostExactDigits;
  if (token[i] != '.') return false;
  std::size_t fractionStart = ++i;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) ++digits;
  if (i != token.size() || digits > kMostExactDigits || token.back() == '0') return false;
  if (zeroInteger) {
    std::size_t leadingZeros = 0;
    while (token[fractionStart + leadingZeros] == '0') ++leadingZeros;
    return leadingZeros <= static_cast<std::size_t>(kMostPlainFractionZeros);
  }
  return true;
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
