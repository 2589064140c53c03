// JSON text as the shim reads and writes it: strict grammar, sorted members, fixed escapes and
// number forms. The value tree is compact and borrows string bytes from the text it was read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "json_tree.h"
#include "text_buffer.h"

namespace korvane {

enum class JsonError : std::uint8_t {
  None,
  Syntax,      // not well-formed: nothing was stored
  WrongKind,   // well-formed, but the top level is not an object (nor null)
  OutOfRange,  // well-formed, but a number is too large for a double: stored as an infinity
};

class JsonView;

// One JSON value read from text. It owns that text: strings and numbers stay in it and are
// decoded only when written, so the tree itself is one word per value.
class JsonDocument {
 public:
  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;

  JsonView root() const;  // for inspection (json_view.h); the shim itself only writes documents

  std::size_t textBytes() const { return text_.size(); }
  // Bytes held besides the text: the value tree and the decoded member names.
  std::size_t treeBytes() const {
    return (nodes_.size() + plans_.size() + planStarts_.size()) * sizeof(std::uint64_t) +
           keys_.size();
  }
  // No written form of this document is longer (JsonWriter reserves this much up front).
  std::size_t writeBound() const { return writeBound_; }
  // Nesting depth of the root value: 0 for a scalar, 1 for an empty object.
  std::size_t depth() const { return depth_; }
  // Whether some number is too large for a double: such a document can never be written.
  bool holdsInfinity() const { return holdsInfinity_; }

 private:
  friend class JsonReader;
  friend class JsonWriter;
  friend class JsonView;
  JsonDocument() = default;

  TextBuffer text_;
  json_tree::NodeBuffer nodes_;
  std::string keys_;  // decoded member names (json_tree::memberName)
  // Copy plans of the long strings (json_tree::kPlannedString), in text order, and where each
  // one starts in plans_, for looking them up by the string's offset.
  json_tree::NodeBuffer plans_;
  std::vector<std::uint64_t> planStarts_;
  std::size_t writeBound_ = 0;
  std::size_t depth_ = 0;
  bool holdsInfinity_ = false;
};

// Reads `text` as one JSON object into `out`. A top-level null leaves `out` empty without an
// error. On OutOfRange `out` is filled all the same. The document keeps the text it is given; a
// view is copied.
JsonError readJsonObject(TextBuffer text, std::optional<JsonDocument>& out);
JsonError readJsonObject(std::string_view text, std::optional<JsonDocument>& out);

// The daemon's reply record.
struct ReplyRecord {
  std::string Decision;  // "decision"
  std::string Reason;    // "reason"
};

// Fills `record` from `text`; member names match exactly or under simple case folding.
JsonError readReplyRecord(std::string_view text, ReplyRecord& record);

// Takes written text piece by piece; false when the text can go no further.
class JsonSink {
 public:
  virtual bool put(std::string_view bytes) = 0;

 protected:
  ~JsonSink() = default;
};

// Writes compact JSON text. The caller writes the members of objects it builds itself in
// ascending byte order of their names; documents are written with their members sorted.
// An infinity anywhere, or nesting deeper than 10000, fails the whole write.
class JsonWriter {
 public:
  JsonWriter() = default;
  // Hands the text to `sink` in pieces of about `pieceBytes` while a document is written, so the
  // whole text is never in memory; finish() returns what is left over. A document that cannot be
  // written fails before any of it has been handed on: the sink sees nothing of a failed write.
  JsonWriter(JsonSink& sink, std::size_t pieceBytes) : sink_(&sink), pieceBytes_(pieceBytes) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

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
  // The text (with a sink, the part not yet handed on), or nothing when the write failed.
  std::optional<std::string> finish() &&;
  // Whether the sink refused a piece (the write has then failed).
  bool sinkRefused() const { return sinkRefused_; }

 private:
  struct Member {
    std::uint64_t prefix;  // the name's first eight bytes, big-endian: most comparisons end here
    const char* name;
    std::size_t nameLength;
    std::size_t node;  // later members have higher indices: the tie-break that keeps the last
    std::size_t valueOffset;
    bool writtenAsIs;  // the name needs no escape
  };
  // Objects this small are sorted by insertion, which is quick for them and stable.
  static constexpr std::size_t kInsertionSortLimit = 16;
  // The sorted order last found for objects of one member count: the positions, in sorted order,
  // of members whose names begin with `prefixes` in the order read.
  struct KnownOrder {
    std::size_t count = 0;  // 0: nothing known
    std::uint64_t prefixes[kInsertionSortLimit];
    std::uint8_t order[kInsertionSortLimit];
  };
  struct Frame {
    std::size_t next;   // object: index into members_; array: node index
    std::size_t end;    // object: end of its members in members_; array: end of its subtree
    std::size_t begin;  // where `next` started
    bool object;
  };

  bool open();  // one more level of nesting; false once the write has failed
  void separate();
  void openContainer(char bracket);
  void closeContainer(char bracket);
  void fail();
  void writeRaw(std::string_view bytes);
  bool writeValue(const JsonDocument& doc, std::size_t node, std::size_t valueOffset, char*& w,
                  json_text::Spill* spill);
  void openObject(const JsonDocument& doc, std::size_t node);
  // An object the reader marked json_tree::kCopiedObject, laid out for writing.
  struct CopiedObject {
    std::size_t count;
    const char* starts[kInsertionSortLimit + 1];  // each member's opening quotation mark
    std::uint64_t words[kInsertionSortLimit];     // each member's node
    std::size_t nodes[kInsertionSortLimit];       // and its index
    std::uint8_t order[kInsertionSortLimit];      // the members in sorted order
    const char* brace;                            // the opening brace
    const char* end;                              // the closing brace
    std::size_t growth;                           // bytes that converting its own numbers may add
    bool holdsContainers;
  };
  bool writeCopiedObject(const JsonDocument& doc, std::size_t node, std::size_t valueOffset,
                         char*& w, json_text::Spill* spill);
  bool layOutCopied(const JsonDocument& doc, std::size_t node, const char* brace,
                    CopiedObject& object);
  const std::uint8_t* orderByPrefixes(const std::uint64_t* prefixes, std::size_t count);
  static void writeCopied(const CopiedObject& object, const CopiedObject* inner, char*& w);
  static bool memberBefore(const Member& a, const Member& b);
  static const std::uint64_t* findPlan(const JsonDocument& doc, std::size_t offset);
  void keepLastOfEachName(std::size_t base);
  void sortSmallObject(std::size_t base);
  static void permute(Member* members, const std::uint8_t* order, std::size_t count);
  template <bool kSpill>
  bool writeTree(const JsonDocument& doc, char*& w, json_text::Spill* spill);
  void streamDocument(const JsonDocument& doc);

  std::string out_;
  JsonSink* sink_ = nullptr;
  std::size_t pieceBytes_ = 0;
  bool sinkRefused_ = false;
  std::vector<Member> members_;  // sort scratch: the open objects' members, innermost last
  std::vector<Frame> frames_;
  KnownOrder knownOrders_[kInsertionSortLimit + 1];  // by member count
  std::uint32_t depth_ = 0;
  bool needComma_ = false;
  bool failed_ = false;
};

}  // namespace korvane
