// Shared helpers for the JSON tests.
#pragma once

#include <optional>
#include <string>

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

}  // namespace korvane::testing
