// JSON text as the shim reads and writes it: strict grammar, sorted members, fixed escapes and
// number forms. The value tree is compact and borrows string bytes from the text it was read from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class JsonError : std::uint8_t {
  None,
  Syntax,      // not well-formed: nothing was stored
  WrongKind,   // well-formed, but the top level is not an object (nor null)
  OutOfRange,  // well-formed, but a number is too large for a double: stored as an infinity
};

class JsonDocument;  // defined by the JSON unit; owns the text it was read from

// Reads `text` as one JSON object into `out`. A top-level null leaves `out` empty without an
// error. On OutOfRange `out` is filled all the same.
JsonError readJsonObject(std::string text, std::optional<JsonDocument>& out);

// The daemon's reply record.
struct ReplyRecord {
  std::string Decision;  // "decision"
  std::string Reason;    // "reason"
};

// Fills `record` from `text`; member names match exactly or under simple case folding.
JsonError readReplyRecord(std::string_view text, ReplyRecord& record);

// Writes compact JSON text. The caller writes the members of objects it builds itself in
// ascending byte order of their names; documents are written with their members sorted.
// An infinity anywhere, or nesting deeper than 10000, fails the whole write.
class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(double value);
  void boolean(bool value);
  void null();
  void document(const JsonDocument& doc);  // the document's root value
  // The text, or nothing when the write failed.
  std::optional<std::string> finish() &&;
};

}  // namespace korvane
