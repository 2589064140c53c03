// Fuzzes the JSON reader and writer. Invariants: no crash or sanitizer report on any input; a
// document that reads without error writes valid UTF-8 that reads back to the same value; and
// writing is a fixed point, write(read(write(v))) == write(v); and writing in pieces gives the same
// text, or, for a write that fails, no piece at all.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "json_view.h"

namespace {

using korvane::JsonDocument;
using korvane::JsonError;
using korvane::JsonKind;
using korvane::JsonView;
using korvane::JsonWriter;

void check(bool condition) {
  if (!condition) std::abort();
}

// Checked independently of the shim's own tables: the code point ranges of each sequence length.
bool isValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    if (length == 0 || i + length > s.size()) return false;
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// `bytes` with every byte outside a well-formed sequence replaced by U+FFFD.
std::string repaired(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = 4;
    while (length > 0 && !(i + length <= bytes.size() && isValidUtf8(bytes.substr(i, length)))) {
      --length;
    }
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      length = 1;
    } else {
      out.append(bytes, i, length);
    }
    i += length;
  }
  return out;
}

std::optional<std::string> write(const JsonDocument& doc) {
  JsonWriter writer;
  writer.document(doc);
  return std::move(writer).finish();
}

class Pieces final : public korvane::JsonSink {
 public:
  bool put(std::string_view bytes) override {
    joined.append(bytes);
    ++count;
    return true;
  }
  std::string joined;
  std::size_t count = 0;
};

// The document written through the smallest pieces the writer takes, so that piece boundaries
// fall everywhere in the text: the pieces and the rest, joined.
std::optional<std::string> writeInPieces(const JsonDocument& doc, Pieces& pieces) {
  JsonWriter writer(pieces, 1);
  writer.document(doc);
  std::optional<std::string> rest = std::move(writer).finish();
  if (!rest) return rest;
  return pieces.joined + *rest;
}

// The members that count (the last of each name), by name.
std::vector<JsonView::Member> effectiveMembers(const JsonView& object) {
  std::vector<JsonView::Member> members;
  for (JsonView::Member& member : object.members()) {
    bool replaced = false;
    for (JsonView::Member& kept : members) {
      if (kept.name == member.name) {
        kept.value = member.value;
        replaced = true;
      }
    }
    if (!replaced) members.push_back(member);
  }
  return members;
}

bool sameValue(const JsonView& first, const JsonView& second) {
  std::vector<std::pair<JsonView, JsonView>> pending{{first, second}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case JsonKind::Number: {
        double x = a.number(), y = b.number();
        if (x != y || std::signbit(x) != std::signbit(y)) return false;
        break;
      }
      case JsonKind::String:
        if (a.string() != b.string()) return false;
        break;
      case JsonKind::Array: {
        std::vector<JsonView> xs = a.elements(), ys = b.elements();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(xs[i], ys[i]);
        break;
      }
      case JsonKind::Object: {
        std::vector<JsonView::Member> xs = effectiveMembers(a);
        if (xs.size() != effectiveMembers(b).size()) return false;
        for (JsonView::Member& x : xs) {
          std::optional<JsonView> y = b.find(x.name);
          if (!y) return false;
          pending.emplace_back(x.value, *y);
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  korvane::ReplyRecord record;
  JsonError replyError = korvane::readReplyRecord(text, record);
  check(isValidUtf8(record.Decision) && isValidUtf8(record.Reason));
  if (replyError == JsonError::Syntax) check(record.Decision.empty() && record.Reason.empty());

  // Any bytes written as a string come back repaired.
  JsonWriter stringWriter;
  stringWriter.beginObject();
  stringWriter.key(text);
  stringWriter.string(text);
  stringWriter.endObject();
  std::optional<std::string> stringText = std::move(stringWriter).finish();
  check(stringText.has_value() && isValidUtf8(*stringText));
  std::optional<JsonDocument> stringDoc;
  check(korvane::readJsonObject(*stringText, stringDoc) == JsonError::None);
  check(stringDoc->root().members().at(0).name == repaired(text));
  check(stringDoc->root().members().at(0).value.string() == repaired(text));

  std::optional<JsonDocument> doc;
  JsonError error = korvane::readJsonObject(text, doc);
  if (!doc) return 0;
  check(error == JsonError::None || error == JsonError::OutOfRange);
  std::optional<std::string> written = write(*doc);
  if (error == JsonError::None) check(written.has_value());
  // Written in pieces, the text is the same; a write that fails hands on nothing at all.
  Pieces pieces;
  check(writeInPieces(*doc, pieces) == written);
  if (!written) check(pieces.count == 0);
  if (!written) return 0;  // an infinity that no duplicate replaced
  check(isValidUtf8(*written));
  check(written->size() <= doc->writeBound());

  std::optional<JsonDocument> again;
  check(korvane::readJsonObject(*written, again) == JsonError::None);
  check(sameValue(doc->root(), again->root()));
  check(write(*again) == written);
  return 0;
}
