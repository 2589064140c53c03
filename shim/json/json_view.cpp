/*
 * Reads values on demand from a parsed document: a view is a node index plus the offset of the
 * value's text, and numbers and strings are decoded from that text on each call. No accessor
 * checks the kind, so callers must test kind() first, and the document must outlive its views.
 */
#include "json_view.h"

#include "json_number.h"
#include "json_text.h"

namespace korvane {

JsonView JsonDocument::root() const {
  return JsonView(*this, 0, json_tree::offsetOf(nodes_[0]));
}

JsonKind JsonView::kind() const {
  return json_tree::kindOf(doc_->nodes_[node_]);
}

double JsonView::number() const {
  const char* token = doc_->text_.data() + valueOffset_;
  return json_number::parse(
      std::string_view(token, static_cast<std::size_t>(json_number::tokenEnd(token) - token)));
}

std::string JsonView::string() const {
  std::string decoded;
  const TextBuffer& text = doc_->text_;
  // The offset is that of the opening quotation mark, hence the + 1.
  json_text::decodeString(text.data() + valueOffset_ + 1, text.data() + text.size(), decoded);
  return decoded;
}

std::vector<JsonView::Member> JsonView::members() const {
  std::vector<Member> members;
  const json_tree::NodeBuffer& nodes = doc_->nodes_;
  // The word after a container's node holds the index just past its subtree: for node 5, children
  // start at 7, and an end of 7 means empty.
  for (std::size_t child = node_ + 2, end = nodes[node_ + 1]; child < end;
       child = json_tree::subtreeEnd(nodes.data(), child)) {
    // A member's node holds its name's offset, so the value's offset must come from here.
    json_tree::MemberName member = json_tree::memberName(doc_->text_, doc_->keys_, nodes[child]);
    members.push_back({std::string(member.name), JsonView(*doc_, child, member.valueOffset)});
  }
  return members;
}

std::optional<JsonView> JsonView::find(std::string_view name) const {
  std::optional<JsonView> found;
  for (Member& member : members()) {
    // No early exit, since a later duplicate replaces an earlier one.
    if (member.name == name) found = member.value;
  }
  return found;
}

std::vector<JsonView> JsonView::elements() const {
  std::vector<JsonView> elements;
  const json_tree::NodeBuffer& nodes = doc_->nodes_;
  for (std::size_t child = node_ + 2, end = nodes[node_ + 1]; child < end;
       child = json_tree::subtreeEnd(nodes.data(), child)) {
    // Elements have no name, so the node's offset is already the value's.
    elements.push_back(JsonView(*doc_, child, json_tree::offsetOf(nodes[child])));
  }
  return elements;
}

}  // namespace korvane
