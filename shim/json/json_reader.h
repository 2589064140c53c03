// The reader behind readJsonObject and readReplyRecord: checks the whole text and builds the
// value tree in the same single pass.
#pragma once

#include "json.h"

namespace korvane {

inline constexpr std::size_t kJsonMaxDepth = 10000;

class JsonReader {
 public:
  // Parses `doc`'s text into its tree, any kind of value at the top. Returns Syntax (the tree
  // is then unusable), OutOfRange, or None.
  static JsonError parse(JsonDocument& doc);

  static JsonError readObject(TextBuffer text, std::optional<JsonDocument>& out);
  static JsonError readRecord(std::string_view text, ReplyRecord& record);
};

}  // namespace korvane
