#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "huge_pages.h"
#include "json.h"
#include "json_number.h"
#include "json_reader.h"
#include "json_text.h"

namespace korvane {
namespace {

// Room left after a document for the rest of the envelope and the line end, so that neither
// makes the output grow by a copy of itself.
constexpr std::size_t kTrailingRoom = 256;

int compareNames(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  int order = std::memcmp(a, b, std::min(aLength, bLength));
  if (order != 0) return order;
  return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

std::uint64_t namePrefix(std::string_view name) {
  std::uint64_t prefix = 0;
  std::size_t n = std::min<std::size_t>(name.size(), 8);
  for (std::size_t i = 0; i < n; ++i) prefix = prefix << 8 | static_cast<unsigned char>(name[i]);
  return n == 0 ? 0 : prefix << (8 * (8 - n));  // zero-padded: a shorter name sorts first
}

// The same for a name in the document's text, which may be read eight bytes on whatever its
// length (the text has read slack past its end): one load instead of a loop.
std::uint64_t textNamePrefix(std::string_view name) {
  if constexpr (std::endian::native != std::endian::little) return namePrefix(name);
  const std::uint64_t word = __builtin_bswap64(json_text::load8(name.data()));
  return name.size() >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * name.size()));
}

// Copies `bytes` from a document's text to `w`, which has kWriteSlack bytes of room beyond them:
// short ones, the most common, with one fixed-size move (the text may be read past its end).
inline void copyShort(char* w, std::string_view bytes) {
  constexpr std::size_t kShort = 16;
  static_assert(kShort <= TextBuffer::kReadSlack && kShort <= json_text::kWriteSlack);
  if (bytes.size() <= kShort) {
    std::memcpy(w, bytes.data(), kShort);
  } else {
    std::memcpy(w, bytes.data(), bytes.size());
  }
}

// The same for a member's text: up to 32 bytes with one fixed-size move.
inline void copyMember(char* w, const char* from, std::size_t bytes) {
  constexpr std::size_t kShort = 32;
  static_assert(kShort <= TextBuffer::kReadSlack && kShort <= json_text::kWriteSlack);
  if (bytes <= kShort) {
    std::memcpy(w, from, kShort);
  } else {
    std::memcpy(w, from, bytes);
  }
}

}  // namespace

bool JsonWriter::open() {
  if (failed_) return false;
  if (++depth_ > kJsonMaxDepth) {
    fail();
    return false;
  }
  return true;
}

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

void JsonWriter::fail() {
  failed_ = true;
  std::string().swap(out_);
  std::vector<Member>().swap(members_);
  std::vector<Frame>().swap(frames_);
}

void JsonWriter::openContainer(char bracket) {
  if (failed_) return;
  separate();
  if (!open()) return;
  out_.push_back(bracket);
  needComma_ = false;
}

void JsonWriter::closeContainer(char bracket) {
  if (failed_) return;
  out_.push_back(bracket);
  --depth_;
  needComma_ = true;
}

void JsonWriter::beginObject() {
  openContainer('{');
}
void JsonWriter::endObject() {
  closeContainer('}');
}
void JsonWriter::beginArray() {
  openContainer('[');
}
void JsonWriter::endArray() {
  closeContainer(']');
}

void JsonWriter::writeRaw(std::string_view bytes) {
  std::size_t start = out_.size();
  out_.resize(start + json_text::rawStringBound(bytes.size()) + json_text::kWriteSlack);
  char* end = json_text::writeRawString(out_.data() + start, bytes);
  out_.resize(static_cast<std::size_t>(end - out_.data()));
}

void JsonWriter::key(std::string_view name) {
  if (failed_) return;
  separate();
  writeRaw(name);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::string(std::string_view text) {
  if (failed_) return;
  separate();
  writeRaw(text);
  needComma_ = true;
}

void JsonWriter::number(double value) {
  if (failed_) return;
  if (!std::isfinite(value)) {
    fail();
    return;
  }
  separate();
  json_number::append(out_, value);
  needComma_ = true;
}

void JsonWriter::boolean(bool value) {
  if (failed_) return;
  separate();
  out_.append(value ? "true" : "false");
  needComma_ = true;
}

void JsonWriter::null() {
  if (failed_) return;
  separate();
  out_.append("null", 4);
  needComma_ = true;
}

// Collects the members of the object at `node`, sorts them by name (equal names in the order
// read) and keeps only the last of each name, then opens a frame over them.
void JsonWriter::openObject(const JsonDocument& doc, std::size_t node) {
  const json_tree::NodeBuffer& nodes = doc.nodes_;
  const std::size_t base = members_.size();
  for (std::size_t child = node + 2, end = nodes[node + 1]; child < end;
       child = json_tree::subtreeEnd(nodes.data(), child)) {
    json_tree::MemberName member = json_tree::memberName(doc.text_, doc.keys_, nodes[child]);
    const std::uint64_t prefix = (nodes[child] & json_tree::kKeyInArena) != 0
                                     ? namePrefix(member.name)
                                     : textNamePrefix(member.name);
    members_.push_back({prefix, member.name.data(), member.name.size(), child, member.valueOffset,
                        member.writtenAsIs});
  }
  const std::size_t count = members_.size() - base;
  if (count <= kInsertionSortLimit) {
    sortSmallObject(base);
  } else {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!std::is_sorted(first, members_.end(), memberBefore)) {
      std::sort(first, members_.end(), memberBefore);
    }
    keepLastOfEachName(base);
  }
  frames_.push_back({base, members_.size(), base, true});
}

// The copy plan of the planned string whose opening quotation mark is at `offset`.
const std::uint64_t* JsonWriter::findPlan(const JsonDocument& doc, std::size_t offset) {
  const std::uint64_t* plans = doc.plans_.data();
  auto at = std::lower_bound(
      doc.planStarts_.begin(), doc.planStarts_.end(), offset,
      [plans](std::uint64_t start, std::size_t wanted) { return plans[start] < wanted; });
  return plans + *at;
}

bool JsonWriter::memberBefore(const Member& a, const Member& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  int order = compareNames(a.name, a.nameLength, b.name, b.nameLength);
  return order < 0 || (order == 0 && a.node < b.node);
}

// Sorted members from `base` on: keeps the last of each run of equal names.
void JsonWriter::keepLastOfEachName(std::size_t base) {
  auto same = [](const Member& a, const Member& b) {
    return a.prefix == b.prefix && a.nameLength == b.nameLength &&
           std::memcmp(a.name, b.name, a.nameLength) == 0;
  };
  auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
  auto last = members_.end();
  auto kept = first;
  for (auto it = first; it != last; ++it) {
    if (it + 1 != last && same(*it, *(it + 1))) continue;
    *kept++ = *it;
  }
  members_.erase(kept, last);
}

// A handful of members, sorted by insertion of their positions. Events repeat the same shape of
// object many times over (the rows of a result), so the order found for one set of names is kept
// and used again for the next object with the same count whose names begin the same way, as long
// as those beginnings alone decide the order (no two alike, hence no duplicate names either).
void JsonWriter::sortSmallObject(std::size_t base) {
  Member* members = members_.data() + base;
  const std::size_t count = members_.size() - base;
  KnownOrder& known = knownOrders_[count];
  bool reuse = known.count == count;
  for (std::size_t i = 0; reuse && i < count; ++i) reuse = members[i].prefix == known.prefixes[i];
  if (!reuse) {
    std::uint8_t* order = known.order;
    for (std::size_t i = 0; i < count; ++i) {
      known.prefixes[i] = members[i].prefix;
      order[i] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t i = 1; i < count; ++i) {
      std::uint8_t moving = order[i];
      std::size_t hole = i;
      for (; hole != 0 && memberBefore(members[moving], members[order[hole - 1]]); --hole) {
        order[hole] = order[hole - 1];
      }
      order[hole] = moving;
    }
    bool distinct = true;
    for (std::size_t i = 1; distinct && i < count; ++i) {
      distinct = members[order[i - 1]].prefix != members[order[i]].prefix;
    }
    known.count = distinct ? count : 0;
    if (!distinct) {
      permute(members, order, count);
      keepLastOfEachName(base);
      return;
    }
  }
  permute(members, known.order, count);
}

void JsonWriter::permute(Member* members, const std::uint8_t* order, std::size_t count) {
  Member sorted[kInsertionSortLimit];
  for (std::size_t i = 0; i < count; ++i) sorted[i] = members[order[i]];
  std::copy(sorted, sorted + count, members);
}

namespace {

std::size_t nameLengthOf(std::uint64_t member) {
  return static_cast<std::size_t>(member >> json_tree::kKeyLengthShift) & 0xFFFF;
}

// Where the text of the scalar `node`, starting at `p`, ends.
const char* scalarEnd(std::uint64_t node, const char* p, const char* end) {
  switch (json_tree::kindOf(node)) {
    case JsonKind::Number:
      return json_number::tokenEnd(p);
    case JsonKind::String:  // a plain string: no escaped quotation mark in it
      return static_cast<const char*>(std::memchr(p + 1, '"', static_cast<std::size_t>(end - p))) +
             1;
    case JsonKind::False:
      return p + 5;
    default:
      return p + 4;
  }
}

// Where the text of a value in an object written by copying ends: a scalar, an array of scalars
// or such an object, whose last member's value ends just before its closing brace.
const char* copiedValueEnd(const std::uint64_t* nodes, std::string_view text, std::size_t node,
                           const char* value) {
  const std::uint64_t word = nodes[node];
  switch (json_tree::kindOf(word)) {
    case JsonKind::Array: {
      const auto end = static_cast<std::size_t>(nodes[node + 1]);
      if (end == node + 2) return value + 2;  // []
      const std::uint64_t last = nodes[end - 1];
      return scalarEnd(last, text.data() + json_tree::offsetOf(last), text.data() + text.size()) +
             1;
    }
    case JsonKind::Object: {
      const auto end = static_cast<std::size_t>(nodes[node + 1]);
      std::size_t last = node + 2;
      for (std::size_t child = last; child < end; child = json_tree::subtreeEnd(nodes, child)) {
        last = child;
      }
      const char* lastValue =
          text.data() + json_tree::offsetOf(nodes[last]) + nameLengthOf(nodes[last]) + 2;
      return copiedValueEnd(nodes, text, last, lastValue) + 1;
    }
    default:
      return scalarEnd(word, value, text.data() + text.size());
  }
}

}  // namespace

// The sorted order of members whose names begin with `prefixes`, which must tell them all apart,
// or null where they do not (duplicate names among them). The order found for the last object of
// this size with the same name beginnings is used again, as in sortSmallObject.
const std::uint8_t* JsonWriter::orderByPrefixes(const std::uint64_t* prefixes, std::size_t count) {
  KnownOrder& known = knownOrders_[count];
  bool reuse = known.count == count;
  for (std::size_t i = 0; reuse && i < count; ++i) reuse = prefixes[i] == known.prefixes[i];
  if (reuse) return known.order;
  std::uint8_t* order = known.order;
  for (std::size_t i = 0; i < count; ++i) {
    known.prefixes[i] = prefixes[i];
    std::size_t hole = i;
    for (; hole != 0 && prefixes[i] < prefixes[order[hole - 1]]; --hole) {
      order[hole] = order[hole - 1];
    }
    order[hole] = static_cast<std::uint8_t>(i);
  }
  for (std::size_t i = 1; i < count; ++i) {
    if (prefixes[order[i - 1]] == prefixes[order[i]]) {
      known.count = 0;
      return nullptr;
    }
  }
  known.count = count;
  return order;
}

// Lays out an object the reader marked json_tree::kCopiedObject, whose opening brace is at
// `brace`. False where its names alone do not decide the order.
bool JsonWriter::layOutCopied(const JsonDocument& doc, std::size_t node, const char* brace,
                              CopiedObject& object) {
  static_assert(json_tree::kMostCopiedMembers <= kInsertionSortLimit);
  const std::uint64_t* nodes = doc.nodes_.data();
  const char* const text = doc.text_.data();
  std::uint64_t prefixes[kInsertionSortLimit];
  std::size_t count = 0;
  object.holdsContainers = false;
  object.growth = 0;
  for (std::size_t child = node + 2, end = nodes[node + 1]; child < end;
       child = json_tree::subtreeEnd(nodes, child)) {
    const std::uint64_t word = nodes[child];
    const char* name = text + json_tree::offsetOf(word);
    prefixes[count] = textNamePrefix(std::string_view(name, nameLengthOf(word)));
    object.starts[count] = name - 1;
    object.words[count] = word;
    object.nodes[count++] = child;
    const JsonKind kind = json_tree::kindOf(word);
    object.holdsContainers = object.holdsContainers || json_tree::isContainer(kind);
    if (kind == JsonKind::Number && (word & json_tree::kWrittenNumber) == 0) {
      object.growth += json_number::kMaxWrittenLength;
    }
  }
  object.count = count;
  const std::size_t last = count - 1;
  const char* lastValue = object.starts[last] + 3 + nameLengthOf(object.words[last]);
  object.end = copiedValueEnd(nodes, doc.text_.view(), object.nodes[last], lastValue);
  object.starts[count] = object.end + 1;  // as if another member followed the closing brace
  object.brace = brace;
  const std::uint8_t* order = orderByPrefixes(prefixes, count);
  if (order == nullptr) return false;
  std::copy(order, order + count, object.order);
  return true;
}

// Writes a laid-out object at `w`: each member's text, from its name's quotation mark up to the
// comma before the next one, in sorted order; a number that is not its written form converted,
// an object member written the same way from `inner`.
void JsonWriter::writeCopied(const CopiedObject& object, const CopiedObject* inner, char*& w) {
  *w++ = '{';
  for (std::size_t i = 0; i < object.count; ++i) {
    const std::size_t at = object.order[i];
    const char* start = object.starts[at];
    const std::uint64_t word = object.words[at];
    const JsonKind kind = json_tree::kindOf(word);
    if (kind == JsonKind::Object ||
        (kind == JsonKind::Number && (word & json_tree::kWrittenNumber) == 0)) {
      const std::size_t head = nameLengthOf(word) + 3;  // "name":
      copyMember(w, start, head);
      w += head;
      if (kind == JsonKind::Object) {
        writeCopied(inner[at], nullptr, w);
      } else {
        const char* token = start + head;
        w = json_number::write(
            w, json_number::parse(std::string_view(
                   token, static_cast<std::size_t>(json_number::tokenEnd(token) - token))));
      }
    } else {
      const auto bytes = static_cast<std::size_t>(object.starts[at + 1] - 1 - start);
      copyMember(w, start, bytes);
      w += bytes;
    }
    *w++ = ',';
  }
  w[-1] = '}';
}

// Writes an object the reader marked json_tree::kCopiedObject at `w`. False, having written
// nothing, where the general path must write it: names that do not decide the order, an
// infinity the write must fail on, nesting that reaches the limit, or too little room.
bool JsonWriter::writeCopiedObject(const JsonDocument& doc, std::size_t node,
                                   std::size_t valueOffset, char*& w, json_text::Spill* spill) {
  if (doc.holdsInfinity_) return false;
  CopiedObject object;
  if (!layOutCopied(doc, node, doc.text_.data() + valueOffset, object)) return false;
  std::size_t growth = object.growth;
  CopiedObject inner[kInsertionSortLimit];
  if (object.holdsContainers) {
    if (depth_ + 2 > kJsonMaxDepth) return false;
    for (std::size_t i = 0; i < object.count; ++i) {
      if (json_tree::kindOf(object.words[i]) != JsonKind::Object) continue;
      const char* brace = object.starts[i] + 3 + nameLengthOf(object.words[i]);
      if (!layOutCopied(doc, object.nodes[i], brace, inner[i])) return false;
      growth += inner[i].growth;
    }
  }
  const auto bound = static_cast<std::size_t>(object.end + 1 - object.brace) + growth;
  if (spill != nullptr &&
      bound + json_text::kSpillRoom > static_cast<std::size_t>(spill->limit - w)) {
    w = spill->flush(w);
    if (bound + json_text::kSpillRoom > static_cast<std::size_t>(spill->limit - w)) return false;
  }
  writeCopied(object, inner, w);
  return true;
}

// Writes the value of `node`, whose text starts at `valueOffset`, at `w`. A container is only
// opened: its contents are written by the loop in document(). False once the write has failed.
bool JsonWriter::writeValue(const JsonDocument& doc, std::size_t node, std::size_t valueOffset,
                            char*& w, json_text::Spill* spill) {
  const TextBuffer& text = doc.text_;
  std::uint64_t word = doc.nodes_[node];
  switch (json_tree::kindOf(word)) {
    case JsonKind::Null:
      std::memcpy(w, "null", 4);
      w += 4;
      return true;
    case JsonKind::False:
      std::memcpy(w, "false", 5);
      w += 5;
      return true;
    case JsonKind::True:
      std::memcpy(w, "true", 4);
      w += 4;
      return true;
    case JsonKind::Number: {
      const char* token = text.data() + valueOffset;
      std::string_view number(token,
                              static_cast<std::size_t>(json_number::tokenEnd(token) - token));
      if (word & json_tree::kWrittenNumber) {
        copyShort(w, number);
        w += number.size();
        return true;
      }
      double value = json_number::parse(number);
      if (std::isinf(value)) {
        fail();
        return false;
      }
      w = json_number::write(w, value);
      return true;
    }
    case JsonKind::String:
      if ((word & json_tree::kPlannedString) == json_tree::kPlannedString) {
        w = json_text::writePlannedString(w, text.data(), findPlan(doc, valueOffset),
                                          text.data() + text.size(), spill);
        return true;
      }
      if (word & json_tree::kPlainString) {
        w = json_text::copyPlainString(w, text.data() + valueOffset, text.data() + text.size(),
                                       spill);
        return true;
      }
      w = json_text::writeSourceString(w, text.data() + valueOffset + 1, text.data() + text.size(),
                                       (word & json_tree::kInvalidUtf8) != 0, spill);
      return true;
    case JsonKind::Array:
      if (!open()) return false;
      *w++ = '[';
      frames_.push_back(
          {node + 2, static_cast<std::size_t>(doc.nodes_[node + 1]), node + 2, false});
      return true;
    case JsonKind::Object:
      if (!open()) return false;
      if ((word & json_tree::kCopiedObject) &&
          writeCopiedObject(doc, node, valueOffset, w, spill)) {
        --depth_;
        return true;
      }
      *w++ = '{';
      openObject(doc, node);
      return true;
  }
  return true;
}

// Writes the root value of `doc` at `w`. With a spill, the buffer is handed on whenever it
// fills; without one, it has room for the document's whole written form.
template <bool kSpill>
bool JsonWriter::writeTree(const JsonDocument& doc, char*& w, json_text::Spill* spill) {
  const json_tree::NodeBuffer& nodes = doc.nodes_;
  frames_.reserve(16);
  members_.reserve(64);
  std::size_t outerFrames = frames_.size();
  // Past this mark there may be too little room left for the brackets, the separators and any
  // value but a string (strings and long names make their own room). The limit never moves.
  const char* const mark = kSpill ? spill->limit - json_text::kSpillRoom : nullptr;
  bool written = writeValue(doc, 0, json_tree::offsetOf(nodes[0]), w, spill);
  while (written && frames_.size() > outerFrames) {
    if (kSpill && w > mark) {
      w = spill->flush(w);
      if (sinkRefused_) return false;
    }
    Frame& frame = frames_.back();
    if (frame.next == frame.end) {
      *w++ = frame.object ? '}' : ']';
      if (frame.object) members_.resize(frame.begin);
      frames_.pop_back();
      --depth_;
      continue;
    }
    if (frame.next != frame.begin) *w++ = ',';
    if (frame.object) {
      const Member& member = members_[frame.next++];
      const std::size_t node = member.node;
      const std::size_t valueOffset = member.valueOffset;
      const std::string_view name(member.name, member.nameLength);
      if (!member.writtenAsIs) {
        w = json_text::writeRawString(w, name, spill);
      } else if (kSpill &&
                 name.size() + json_text::kSpillRoom > static_cast<std::size_t>(spill->limit - w)) {
        w = json_text::writePlainString(w, name, *spill);
      } else {
        // The name stands in the text between its quotation marks, which go with it.
        copyShort(w, std::string_view(name.data() - 1, name.size() + 2));
        w += name.size() + 2;
      }
      *w++ = ':';
      written = writeValue(doc, node, valueOffset, w, spill);  // may push a frame
    } else {
      std::size_t node = frame.next;
      frame.next = json_tree::subtreeEnd(nodes.data(), node);
      written = writeValue(doc, node, json_tree::offsetOf(nodes[node]), w, spill);
    }
  }
  return written && !sinkRefused_;
}

void JsonWriter::document(const JsonDocument& doc) {
  if (failed_) return;
  // A document that cannot fail is streamed when it outgrows one piece. Whether an infinity or
  // the deepest nesting is written at all depends on which duplicate members are kept, so such a
  // document is written whole first: it must fail before the sink has seen any of it.
  if (sink_ != nullptr && doc.writeBound_ + kTrailingRoom > pieceBytes_ && !doc.holdsInfinity_ &&
      depth_ + doc.depth_ <= kJsonMaxDepth) {
    streamDocument(doc);
    return;
  }
  separate();
  // The reader bounded the written size, so the output is sized once and written through a
  // plain pointer; what is left over is given back below.
  std::size_t start = out_.size();
  out_.reserve(start + doc.writeBound_ + kTrailingRoom);
  chooseHugePages(out_.data(), start, out_.capacity());
  out_.resize(start + doc.writeBound_ + kTrailingRoom);
  char* w = out_.data() + start;
  if (!writeTree<false>(doc, w, nullptr)) return;  // fail() has already dropped the output
  out_.resize(static_cast<std::size_t>(w - out_.data()));
  needComma_ = true;
}

namespace {

// The writer's one buffer of a fixed size, handed to the sink each time it fills.
class PieceSpill final : public json_text::Spill {
 public:
  PieceSpill(char* base, std::size_t pieceBytes, JsonSink& sink, bool& refused)
      : base_(base), sink_(sink), refused_(refused) {
    limit = base + pieceBytes;
  }
  char* flush(char* w) override {
    if (!refused_ && !sink_.put(std::string_view(base_, static_cast<std::size_t>(w - base_)))) {
      refused_ = true;  // the rest is written over the same buffer and dropped
    }
    return base_;
  }

 private:
  char* base_;
  JsonSink& sink_;
  bool& refused_;
};

}  // namespace

void JsonWriter::streamDocument(const JsonDocument& doc) {
  separate();
  // What was written before the document goes out with the first piece. The buffer is sized
  // once and reused for every piece, so its pages are faulted in only once.
  std::size_t pending = out_.size();
  std::size_t pieceBytes = std::max(pieceBytes_, 4 * json_text::kSpillRoom);
  if (pending + 2 * json_text::kSpillRoom > pieceBytes) {
    if (!sink_->put(out_)) {
      sinkRefused_ = true;
      fail();
      return;
    }
    pending = 0;
  }
  out_.resize(pieceBytes + json_text::kWriteSlack);
  PieceSpill spill(out_.data(), pieceBytes, *sink_, sinkRefused_);
  char* w = out_.data() + pending;
  if (!writeTree<true>(doc, w, &spill)) {
    fail();
    return;
  }
  out_.resize(static_cast<std::size_t>(w - out_.data()));
  needComma_ = true;
}

std::optional<std::string> JsonWriter::finish() && {
  if (failed_) return std::nullopt;
  return std::move(out_);
}

}  // namespace korvane
