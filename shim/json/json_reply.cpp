#include "json.h"
#include "json_reader.h"
#include "json_text.h"

namespace korvane {
namespace {

// Whether `name` equals the lowercase ASCII word `target` under simple case folding. Of all the
// characters that fold, only the ASCII capitals and U+017F LATIN SMALL LETTER LONG S (onto "s")
// fold onto the letters of the record's member names.
bool equalsFolded(std::string_view name, std::string_view target) {
  std::size_t i = 0;
  for (char wanted : target) {
    if (i < name.size() && (name[i] == wanted ||
                            (name[i] >= 'A' && name[i] <= 'Z' && name[i] - 'A' + 'a' == wanted))) {
      ++i;
    } else if (wanted == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

}  // namespace

JsonError JsonReader::readRecord(std::string_view text, ReplyRecord& record) {
  JsonDocument doc;
  doc.text_ = TextBuffer(text);
  JsonError error = parse(doc);
  if (error == JsonError::Syntax) return error;
  const json_tree::NodeBuffer& nodes = doc.nodes_;
  JsonKind root = json_tree::kindOf(nodes[0]);
  if (root == JsonKind::Null) return JsonError::None;
  if (root != JsonKind::Object) return JsonError::WrongKind;

  bool wrongKind = false;
  const char* textEnd = doc.text_.data() + doc.text_.size();
  for (std::size_t node = 2, end = nodes[1]; node < end;
       node = json_tree::subtreeEnd(nodes.data(), node)) {
    json_tree::MemberName member = json_tree::memberName(doc.text_, doc.keys_, nodes[node]);
    std::string* field = equalsFolded(member.name, "decision") ? &record.Decision
                         : equalsFolded(member.name, "reason") ? &record.Reason
                                                               : nullptr;
    if (field == nullptr) continue;
    JsonKind kind = json_tree::kindOf(nodes[node]);
    if (kind == JsonKind::Null) continue;
    if (kind != JsonKind::String) {
      wrongKind = true;  // reported once the whole object has been read
      continue;
    }
    field->clear();
    json_text::decodeString(doc.text_.data() + member.valueOffset + 1, textEnd, *field);
  }
  return wrongKind ? JsonError::WrongKind : error;
}

JsonError readReplyRecord(std::string_view text, ReplyRecord& record) {
  return JsonReader::readRecord(text, record);
}

}  // namespace korvane
