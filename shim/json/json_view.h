// Read-only access to the values of a JsonDocument, for tests and tools. The shim itself never
// looks inside a document: it only writes it out again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace korvane {

class JsonView {
 public:
  struct Member;

  JsonKind kind() const;
  double number() const;       // a Number: the nearest double (an infinity when out of range)
  std::string string() const;  // a String: its decoded UTF-8, invalid bytes as U+FFFD
  // An Object's members in the order read, later duplicates included; names decoded.
  std::vector<Member> members() const;
  // The member that counts for `name`: the last one read under that name.
  std::optional<JsonView> find(std::string_view name) const;
  std::vector<JsonView> elements() const;  // an Array's elements

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument& doc, std::size_t node, std::size_t valueOffset)
      : doc_(&doc), node_(node), valueOffset_(valueOffset) {}

  const JsonDocument* doc_;
  std::size_t node_;
  std::size_t valueOffset_;
};

struct JsonView::Member {
  std::string name;
  JsonView value;
};

}  // namespace korvane
