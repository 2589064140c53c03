// The flat value tree of a JSON document: one 64-bit word per value, in pre-order, pointing back
// into the document's own text. Containers take a second word holding the index just past their
// last descendant, so a subtree is skipped in constant time and nothing is ever walked by
// recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "huge_pages.h"
#include "malloc_block.h"

namespace korvane {

enum class JsonKind : std::uint8_t { Null, False, True, Number, String, Object, Array };

namespace json_tree {

// Word layout: kind in the top three bits, three flags, the length of a member's name in 16
// bits, a fourth flag, and a text offset in the low 41 bits (texts are below 2 TiB).
// For a member of an object the offset is that of its name (or of its entry in the key arena);
// the value is found by stepping over the name and the colon. For an array element or the root
// the offset is that of the value itself.
inline constexpr int kKindShift = 61;
inline constexpr std::uint64_t kInvalidUtf8 = std::uint64_t{1} << 60;  // string value needs repair
inline constexpr std::uint64_t kKeyInArena = std::uint64_t{1} << 59;   // decoded name in the arena
inline constexpr std::uint64_t kKeyEscaped = std::uint64_t{1} << 58;   // name written with escapes
inline constexpr int kKeyLengthShift = 42;
inline constexpr std::size_t kLongKey = 0xFFFF;  // a name this long or longer is measured again
// A string value with no escape and nothing that writing escapes or repairs: its text is its
// written form, copied as it stands.
inline constexpr std::uint64_t kPlainString = std::uint64_t{1} << 41;
// The same bit on a number: its text is already its written form (json_number::isWrittenForm),
// so it is copied without being converted.
inline constexpr std::uint64_t kWrittenNumber = kPlainString;
// Both bits on a string value: a long string whose written form is its text but for a few
// places, listed in the document's copy plans (CopyPlan), so the writer copies the runs between
// them without looking at their bytes again.
inline constexpr std::uint64_t kPlannedString = kInvalidUtf8 | kPlainString;
// The same bit on an object: a compact object (no white space anywhere in it) of at most
// kMostCopiedMembers members whose names need no escape and whose values are scalars written as
// they stand, arrays of such scalars, numbers, or objects of this kind that hold no object.
// Its written form is the text of its members, each from its name to the end of its value, in
// sorted order, with those numbers converted and those objects written the same way.
inline constexpr std::uint64_t kCopiedObject = kPlainString;
inline constexpr std::size_t kMostCopiedMembers = 16;
inline constexpr std::uint64_t kOffsetMask = kPlainString - 1;
inline constexpr std::size_t kMaxText = kOffsetMask;

inline std::uint64_t makeNode(JsonKind kind, std::uint64_t flagsAndOffset) {
  return (std::uint64_t{static_cast<std::uint8_t>(kind)} << kKindShift) | flagsAndOffset;
}
inline JsonKind kindOf(std::uint64_t node) {
  return static_cast<JsonKind>(node >> kKindShift);
}
inline std::size_t offsetOf(std::uint64_t node) {
  return static_cast<std::size_t>(node & kOffsetMask);
}
inline bool isContainer(JsonKind kind) {
  return kind == JsonKind::Object || kind == JsonKind::Array;
}

// Whether the scalar `node` is written as its text stands.
inline bool isCopiedScalar(std::uint64_t node) {
  switch (kindOf(node)) {
    case JsonKind::Number:
      return (node & kWrittenNumber) != 0;
    case JsonKind::String:
      return (node & kPlannedString) == kPlainString;
    default:
      return true;
  }
}

// Index of the node after the subtree that starts at `index`.
inline std::size_t subtreeEnd(const std::uint64_t* nodes, std::size_t index) {
  return isContainer(kindOf(nodes[index])) ? static_cast<std::size_t>(nodes[index + 1]) : index + 1;
}

// A member name that holds escapes or invalid UTF-8 is decoded once into the key arena, so that
// sorting and duplicate removal compare plain bytes. Entry: value offset (8 bytes), name length
// (4 bytes), then the decoded name.
inline constexpr std::size_t kArenaHeader = 12;

struct MemberName {
  std::string_view name;    // decoded bytes
  std::size_t valueOffset;  // offset of the member's value in the text
  bool writtenAsIs;         // the name needs no escape when written
};

inline bool isJsonSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Name and value position of the member whose node is `node`. The text was validated when it
// was read, so a name outside the arena has no escape and ends at the next quotation mark.
inline MemberName memberName(std::string_view text, std::string_view arena, std::uint64_t node) {
  std::size_t offset = offsetOf(node);
  if (node & kKeyInArena) {
    std::uint64_t valueOffset;
    std::uint32_t length;
    std::memcpy(&valueOffset, arena.data() + offset, sizeof valueOffset);
    std::memcpy(&length, arena.data() + offset + 8, sizeof length);
    return {arena.substr(offset + kArenaHeader, length), static_cast<std::size_t>(valueOffset),
            false};
  }
  const char* begin = text.data() + offset;
  std::size_t length = static_cast<std::size_t>(node >> kKeyLengthShift) & 0xFFFF;
  if (length == kLongKey) {
    length = static_cast<std::size_t>(
        static_cast<const char*>(std::memchr(begin, '"', text.size() - offset)) - begin);
  }
  const char* p = begin + length + 1;
  if (*p != ':') {
    while (isJsonSpace(*p)) ++p;
  }
  ++p;  // the colon
  while (isJsonSpace(*p)) ++p;
  return {std::string_view(begin, length), static_cast<std::size_t>(p - text.data()),
          (node & kKeyEscaped) == 0};
}

// A copy plan, in the document's plan words: the offsets of the string's opening and closing
// quotation marks, the number of edits, then the offset of each edit in ascending order. An
// edit is a place where the written form differs from the text: a character written escaped
// ('<', '>', '&', U+2028, U+2029), an escape written otherwise (\/ and \u escapes of characters
// written as they are), or a byte of invalid UTF-8. Everything between edits is copied.
inline constexpr std::size_t kPlanHeader = 3;
// Strings shorter than this are written by the general writer: a plan would cost more than the
// scan it saves.
inline constexpr std::size_t kPlannedLength = 256;

// A growable array of plain words that grows with realloc: large blocks are then remapped rather
// than copied, so the tree never holds two copies of itself while it grows.
class NodeBuffer : private MallocBlock<std::uint64_t> {
 public:
  std::uint64_t* data() { return data_; }
  const std::uint64_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint64_t& operator[](std::size_t i) { return data_[i]; }
  std::uint64_t operator[](std::size_t i) const { return data_[i]; }

  void reserve(std::size_t count) {
    if (count > capacity_) resize(count);
  }
  void push(std::uint64_t word) {
    if (size_ == capacity_) resize(capacity_ < 16 ? 16 : capacity_ * 2);
    data_[size_++] = word;
  }
  // Drops the words from `count` on.
  void truncate(std::size_t count) {
    if (count < size_) size_ = count;
  }
  // Gives back a spare tail worth the bother (small ones are not worth a reallocation).
  void shrinkToFit() {
    if (size_ != 0 && capacity_ - size_ >= 4096) resize(size_);
  }

 private:
  void resize(std::size_t count) {
    void* grown = std::realloc(data_, count * sizeof(std::uint64_t));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint64_t*>(grown);
    capacity_ = count;
    chooseHugePages(data_, size_ * sizeof(std::uint64_t), count * sizeof(std::uint64_t));
  }
};

}  // namespace json_tree
}  // namespace korvane
