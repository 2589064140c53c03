// Shared helpers for the JSON tests.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "json.h"

namespace korvane::testing {

// The document read from `text`, written back; "<absent>" when no object was read and "<failed>"
// when the write failed.
inline std::string reencode(const std::string& text, JsonError* error = nullptr) {
  std::optional<JsonDocument> doc;
  JsonError readError = readJsonObject(text, doc);
  if (error != nullptr) *error = readError;
  if (!doc) return "<absent>";
  JsonWriter writer;
  writer.document(*doc);
  std::optional<std::string> written = std::move(writer).finish();
  return written ? *written : "<failed>";
}

inline std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                          const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Test names and parameter descriptions must not depend on a case's memory layout (GoogleTest
// prints unknown structs as raw bytes, padding included), so cases are named after their text.

// The text's letters and digits, every other run of bytes as one underscore, cut short.
inline std::string nameFromText(std::string_view text) {
  constexpr std::size_t kLongest = 32;
  std::string name;
  for (char c : text) {
    if (name.size() >= kLongest) break;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

// For INSTANTIATE_TEST_SUITE_P: the case's position (which keeps names unique) and its text.
struct NameByText {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    std::string name = nameFromText(info.param.caseText());
    if (!name.empty() && name.back() == '_') name.pop_back();
    return std::to_string(info.index) + (name.empty() ? "" : "_" + name);
  }
};

// The text as printable ASCII: other bytes as \xNN, cut short with "...".
inline void printText(std::string_view text, std::ostream* out) {
  constexpr std::size_t kLongest = 48;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size() && i < kLongest; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      *out << static_cast<char>(c);
    } else {
      *out << "\\x" << kHex[c >> 4] << kHex[c & 0xF];
    }
  }
  if (text.size() > kLongest) *out << "...";
}

}  // namespace korvane::testing
