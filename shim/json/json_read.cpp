#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "json.h"
#include "json_number.h"
#include "json_reader.h"
#include "json_text.h"
#include "string_chunk.h"

namespace korvane {
namespace {

using json_text::bytesEqual;
using json_text::kOnes;
using json_tree::isJsonSpace;
using json_tree::kindOf;
using json_tree::makeNode;

// Bytes inside a string that the reader must stop at: the end, escapes, raw control characters
// (an error) and non-ASCII bytes (checked as UTF-8).
enum StringByte : std::uint8_t { kPlain, kGrows, kStop };
constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80 ? kStop
                                         : c == '<' || c == '>' || c == '&'             ? kGrows
                                                                                        : kPlain;
  }
  return table;
}();
inline std::uint64_t stringStops(std::uint64_t w) {
  return bytesEqual(w, '"') | bytesEqual(w, '\\') | json_text::bytesControlOrHigh(w);
}
// '<', '>' and '&' grow into six-byte escapes when written. They are counted without stopping,
// so that the writer can size its output once; a borrow can flag the byte after a true one, which
// only makes the count an over-estimate.
constexpr std::size_t kGrowthPerEscape = 5;
// Number of flagged bytes in a mask holding only high bits (at most eight, so no carry).
inline std::size_t countFlags(std::uint64_t highBits) {
  return static_cast<std::size_t>(((highBits >> 7) * kOnes) >> 56);
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// What may follow a backslash: a letter of a short escape (written as it was read), the
// solidus (written without its backslash), u, or nothing else.
enum EscapeLetter : std::uint8_t { kNoEscape, kShortEscape, kSolidus, kUnicode, kHexDigit = 8 };
constexpr std::array<std::uint8_t, 256> kLetters = [] {
  std::array<std::uint8_t, 256> table{};
  for (char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) {
    table[static_cast<unsigned char>(c)] = kShortEscape;
  }
  table['/'] = kSolidus;
  table['u'] = kUnicode;
  for (int c = 0; c < 256; ++c) {
    if (json_text::hexValue(static_cast<char>(c)) >= 0)
      table[static_cast<std::size_t>(c)] |= kHexDigit;
  }
  return table;
}();

inline bool isHex(char c) {
  return (kLetters[static_cast<unsigned char>(c)] & kHexDigit) != 0;
}

struct StringFacts {
  bool escapes = false;
  bool invalidUtf8 = false;
};

// Whether the \u escape at `at` (its backslash, four hex digits validated) is written back as
// it stands: the escapes the writer itself produces, in its lowercase hex, for control
// characters without a short form, '<', '>', '&', U+2028 and U+2029.
inline bool escapeWrittenAsRead(const char* at) {
  const char a = at[4];
  const char b = at[5];
  if (at[2] == '0' && at[3] == '0') {
    const bool lowerHex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
    if (a == '0') return lowerHex && b != '8' && b != '9' && b != 'a' && b != 'c' && b != 'd';
    if (a == '1') return lowerHex;
    if (a == '2') return b == '6';
    if (a == '3') return b == 'c' || b == 'e';
    return false;
  }
  return at[2] == '2' && at[3] == '0' && a == '2' && (b == '8' || b == '9');
}

// Numbers whose decimal magnitude stays below this cannot overflow a double, so only the others
// are converted while reading; the rest are converted when written.
constexpr long kOverflowCheckMagnitude = 300;

class Parser {
 public:
  Parser(json_tree::NodeBuffer& nodes, std::string& keys, json_tree::NodeBuffer& plans,
         std::vector<std::uint64_t>& planStarts, const TextBuffer& text)
      : nodes_(nodes),
        keys_(keys),
        plans_(plans),
        planStarts_(planStarts),
        begin_(text.data()),
        end_(begin_ + text.size()),
        p_(begin_) {}

  JsonError run();
  std::size_t growth() const { return growth_; }
  std::size_t depth() const { return depth_; }
  bool outOfRange() const { return outOfRange_; }

 private:
  void skipSpace() {
    // The text's terminating NUL stops this at the end.
    if (isJsonSpace(*p_)) {
      copied_.spaced = true;
      do ++p_;
      while (isJsonSpace(*p_));
    }
  }
  const char* skipPlain(const char* p);
  const char* shortPlainNameEnd(const char* p) const;
  template <bool kPlan>
  const char* scanString(const char* p, StringFacts& facts);
  void addEdits(std::uint64_t mask, const char* chunk);
  bool readStringValue(std::uint64_t ref);
  bool readName();
  void nameInText(const char* nameBegin, std::size_t length, bool escaped);
  bool readNumber();
  bool readLiteral(const char* word, std::size_t length);
  void closeContainer();

  json_tree::NodeBuffer& nodes_;
  std::string& keys_;
  json_tree::NodeBuffer& plans_;
  std::vector<std::uint64_t>& planStarts_;
  const char* const begin_;
  const char* const end_;
  const char* p_;
  std::vector<std::size_t> open_;  // node indices of the containers not yet closed
  bool inObject_ = false;          // the innermost open container is an object
  std::uint64_t memberRef_ = 0;    // node payload naming the member whose value comes next
  std::size_t growth_ = 0;         // bytes that writing may add beyond the text's own size
  std::size_t depth_ = 0;          // the deepest nesting seen
  bool outOfRange_ = false;
  bool numberWritten_ = false;  // the number just read is its own written form
  // Whether the innermost open object may still be written by copying its members' text
  // (json_tree::kCopiedObject): its names, its members so far and the open array of scalars it
  // holds, if any, all qualify. White space since it opened rules it out.
  struct CopiedState {
    bool copied = false;
    bool spaced = false;
    bool nests = false;       // holds objects, which may then hold none
    std::size_t members = 0;  // members so far
  };
  CopiedState copied_;
  // The same for the object that holds the innermost one as a member, while it is open.
  CopiedState outer_;
};

// The first byte from `p` on that ends a run of plain string bytes, counting on the way the
// bytes that grow when written.
const char* Parser::skipPlain(const char* p) {
#ifdef KORVANE_JSON_BLOCK_SCAN
  while (end_ - p >= 16) {
    json_text::Block v = json_text::loadBlock(p);
    unsigned stops = json_text::blockMask(json_text::blockOr(
        json_text::blockOr(json_text::blockEqual(v, '"'), json_text::blockEqual(v, '\\')),
        json_text::blockControlOrHigh(v)));
    unsigned grows = json_text::blockMask(json_text::blockAngleOrAmpersand(v));
    if ((stops | grows) == 0) {
      p += 16;
      continue;
    }
    if (stops != 0) {
      int stop = std::countr_zero(stops);
      grows &= (1u << stop) - 1;
      for (; grows != 0; grows &= grows - 1) growth_ += kGrowthPerEscape;
      return p + stop;
    }
    for (; grows != 0; grows &= grows - 1) growth_ += kGrowthPerEscape;
    p += 16;
  }
#endif
  if constexpr (json_text::kWordScan) {
    while (end_ - p >= 8) {
      std::uint64_t word = json_text::load8(p);
      std::uint64_t stops = stringStops(word);
      std::uint64_t grows = json_text::bytesAngleOrAmpersand(word);
      if ((stops | grows) == 0) {
        p += 8;
        continue;
      }
      if (stops != 0) {
        int stopBit = std::countr_zero(stops) & ~7;  // first bit of the stop byte
        grows &= (std::uint64_t{1} << stopBit) - 1;
        growth_ += kGrowthPerEscape * countFlags(grows);
        return p + stopBit / 8;
      }
      growth_ += kGrowthPerEscape * countFlags(grows);
      p += 8;
    }
  }
  std::uint8_t kind;
  while (p < end_ && (kind = kStringBytes[static_cast<unsigned char>(*p)]) != kStop) {
    if (kind == kGrows) growth_ += kGrowthPerEscape;
    ++p;
  }
  return p;
}

// The closing quotation mark of a name that starts at `p` and ends within one block (or word),
// holding no byte that stops a string or grows when written; null for any other name. One
// classification of the block, where skipPlain counts what grows as it goes.
const char* Parser::shortPlainNameEnd(const char* p) const {
#ifdef KORVANE_JSON_BLOCK_SCAN
  if (end_ - p >= 16) {
    const json_text::Block v = json_text::loadBlock(p);
    const unsigned stops = json_text::blockMask(json_text::blockOr(
        json_text::blockOr(json_text::blockEqual(v, '"'), json_text::blockEqual(v, '\\')),
        json_text::blockOr(json_text::blockControlOrHigh(v), json_text::blockAngleOrAmpersand(v))));
    const char* stop = p + std::countr_zero(stops | 0x10000u);
    return stop < p + 16 && *stop == '"' ? stop : nullptr;
  }
#endif
  if constexpr (json_text::kWordScan) {
    if (end_ - p >= 8) {
      // The lowest flag of each mask is exact, so the lowest of both is.
      const std::uint64_t word = json_text::load8(p);
      const std::uint64_t stops = stringStops(word) | json_text::bytesAngleOrAmpersand(word);
      if (stops == 0) return nullptr;
      const char* stop = p + std::countr_zero(stops) / 8;
      return *stop == '"' ? stop : nullptr;
    }
  }
  return nullptr;
}

// Appends to the plans the edit at each set bit of `mask`, bit i standing for chunk + i.
void Parser::addEdits(std::uint64_t mask, const char* chunk) {
  const auto base = static_cast<std::uint64_t>(chunk - begin_);
  for (; mask != 0; mask &= mask - 1) {
    plans_.push(base + static_cast<std::uint64_t>(std::countr_zero(mask)));
  }
}

// `p` is just after the opening quotation mark. Returns the position after the closing one, or
// nullptr on a syntax error. With kPlan, the edits (see json_tree::kPlanHeader) are appended to
// the plans as they are found; `p` may then also be any later place that no edit comes before.
template <bool kPlan>
const char* Parser::scanString(const char* p, StringFacts& facts) {
  if constexpr (!kPlan) {
    // Most strings are short and plain: their first run of plain bytes ends at the closing quote.
    p = skipPlain(p);
    if (*p == '"' && p != end_) return p + 1;
  }
  // The rest 64 bytes at a time: each chunk is classified once, escapes are told apart without
  // stopping at each of them, and the loop stops only at \u escapes, control characters and
  // runs of non-ASCII bytes before the closing quote.
  for (;;) {
    const json_text::Chunk chunk(p, end_);
    const std::uint64_t backslashes = chunk.equal('\\');
    bool escapesNext = false;
    const std::uint64_t escaped =
        backslashes != 0 ? json_text::escapedBytes(backslashes, escapesNext) : 0;
    const std::uint64_t quotes = chunk.equal('"') & ~escaped;
    // The bytes of this chunk that belong to the string; a backslash that escapes the next
    // chunk's first byte starts that chunk instead.
    const std::uint64_t inside = quotes != 0   ? (quotes & (0 - quotes)) - 1
                                 : escapesNext ? ~std::uint64_t{0} >> 1
                                               : ~std::uint64_t{0};
    std::uint64_t edits = 0;  // bit i: an edit at p + i
    std::uint64_t unicodeEscapes = 0;
    // Each escaped letter is looked up on its own: escapes are a few in a chunk, and most of
    // them short ones.
    if (std::uint64_t letters = escaped & inside; letters != 0) {
      facts.escapes = true;
      do {
        const int at = std::countr_zero(letters);
        switch (kLetters[static_cast<unsigned char>(p[at])] & ~kHexDigit) {
          case kShortEscape:
            break;
          case kSolidus:
            // An edit starts at its backslash, which is in this chunk: a chunk never starts
            // escaped.
            if constexpr (kPlan) edits |= std::uint64_t{1} << (at - 1);
            break;
          case kUnicode:
            unicodeEscapes |= std::uint64_t{1} << at;
            break;
          default:
            return nullptr;  // no such escape
        }
        letters &= letters - 1;
      } while (letters != 0);
    }
    if (const std::uint64_t grows = chunk.angleOrAmpersand() & inside; grows != 0) {
      growth_ += kGrowthPerEscape * static_cast<std::size_t>(json_text::countBits(grows));
      if constexpr (kPlan) edits |= grows;
    }
    std::uint64_t stops = (chunk.controlOrHigh() & inside) | unicodeEscapes;
    std::size_t done = 0;  // bytes of the chunk passed over by the stops handled so far
    while (stops != 0) {
      const auto stop = static_cast<std::size_t>(std::countr_zero(stops));
      const char* at = p + stop;
      auto c = static_cast<unsigned char>(*at);
      if ((unicodeEscapes >> stop) & 1) {
        // The text ends in a NUL, which is no hex digit: this never reads past it.
        if (!(isHex(at[1]) && isHex(at[2]) && isHex(at[3]) && isHex(at[4]))) return nullptr;
        if constexpr (kPlan) {
          if (!escapeWrittenAsRead(at - 1)) edits |= std::uint64_t{1} << (stop - 1);
        }
        done = stop + 5;
      } else if (c < 0x20) {
        return nullptr;  // a raw control character, or the end of the text
      } else {
        // A run of non-ASCII bytes.
        auto* u = reinterpret_cast<const unsigned char*>(at);
        auto* end = reinterpret_cast<const unsigned char*>(end_);
        do {
          std::size_t length = json_text::utf8SequenceLength(u, end);
          const bool separator = length == 3 && json_text::isLineOrParagraphSeparator(u);
          if constexpr (kPlan) {
            if (length == 0 || separator) {
              // Past the chunk every edit of its own comes after those of the chunk.
              const auto bit = static_cast<std::size_t>(reinterpret_cast<const char*>(u) - p);
              if (bit < json_text::kChunk) {
                edits |= std::uint64_t{1} << bit;
              } else {
                addEdits(edits, p);
                edits = 0;
                plans_.push(static_cast<std::uint64_t>(reinterpret_cast<const char*>(u) - begin_));
              }
            }
          }
          if (length == 0) {
            facts.invalidUtf8 = true;
            growth_ += 2;  // one byte becomes U+FFFD
            ++u;
          } else {
            if (separator) growth_ += 3;
            u += length;
          }
        } while (u < end && *u >= 0x80);
        done = static_cast<std::size_t>(reinterpret_cast<const char*>(u) - p);
      }
      stops = done < json_text::kChunk ? stops & (~std::uint64_t{0} << done) : 0;
    }
    if constexpr (kPlan) addEdits(edits, p);
    // Neither an escape nor a run of non-ASCII bytes holds a quotation mark.
    if (quotes != 0) return p + std::countr_zero(quotes) + 1;
    p += std::max(done, escapesNext ? json_text::kChunk - 1 : json_text::kChunk);
  }
}

// A member name, the colon and the white space up to the value.
bool Parser::readName() {
  if (*p_ != '"') return false;
  const char* nameBegin = p_ + 1;
  std::size_t growthBefore = growth_;
  // Most names are short and plain, or else plain: their first run of plain bytes ends at the
  // closing quote.
  const char* close = shortPlainNameEnd(nameBegin);
  if (close == nullptr) close = skipPlain(nameBegin);
  if (*close == '"' && close != end_) {
    p_ = close + 1;
    if (*p_ != ':') {
      skipSpace();
      if (*p_ != ':') return false;
    }
    ++p_;
    skipSpace();
    // growth_ moved: bytes that writing escapes
    nameInText(nameBegin, static_cast<std::size_t>(close - nameBegin), growth_ != growthBefore);
    return true;
  }
  growth_ = growthBefore;  // scanned again below
  StringFacts facts;
  const char* after = scanString<false>(nameBegin, facts);
  if (after == nullptr) return false;
  std::size_t arenaEntry = 0;
  bool decoded = facts.escapes || facts.invalidUtf8;
  if (decoded) {
    arenaEntry = keys_.size();
    keys_.append(json_tree::kArenaHeader, '\0');
    json_text::decodeString(nameBegin, end_, keys_);
    auto length = static_cast<std::uint32_t>(keys_.size() - arenaEntry - json_tree::kArenaHeader);
    std::memcpy(&keys_[arenaEntry + 8], &length, sizeof length);
  }
  p_ = after;
  skipSpace();
  if (*p_ != ':') return false;
  ++p_;
  skipSpace();
  if (decoded) {
    auto valueOffset = static_cast<std::uint64_t>(p_ - begin_);
    std::memcpy(&keys_[arenaEntry], &valueOffset, sizeof valueOffset);
    memberRef_ = json_tree::kKeyInArena | arenaEntry;
    copied_.copied = false;
  } else {
    nameInText(nameBegin, static_cast<std::size_t>(after - 1 - nameBegin), growth_ != growthBefore);
  }
  return true;
}

// The member whose value comes next names itself by its place in the text.
void Parser::nameInText(const char* nameBegin, std::size_t length, bool escaped) {
  memberRef_ =
      static_cast<std::uint64_t>(nameBegin - begin_) |
      (std::uint64_t{std::min(length, json_tree::kLongKey)} << json_tree::kKeyLengthShift) |
      (escaped ? json_tree::kKeyEscaped : 0);
  copied_.copied = copied_.copied && !escaped && length < json_tree::kLongKey &&
                   ++copied_.members <= json_tree::kMostCopiedMembers;
}

bool Parser::readNumber() {
  const char* p = p_;
  if (*p == '-') ++p;
  const char* integer = p;
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    do ++p;
    while (isDigit(*p));
  } else {
    return false;
  }
  long magnitude = p - integer;
  // Whether the text is its own written form is decided here, where its digits are counted
  // anyway (the same rule as json_number::isWrittenForm).
  std::size_t digits = static_cast<std::size_t>(p - integer);
  bool writtenForm = true;
  const char* dot = nullptr;
  if (*p == '.') {
    dot = p;
    const char* fraction = ++p;
    if (!isDigit(*p)) return false;
    do ++p;
    while (isDigit(*p));
    digits += static_cast<std::size_t>(p - fraction);
    if (p[-1] == '0') {
      writtenForm = false;
    } else if (*integer == '0') {
      const char* firstDigit = fraction;
      while (*firstDigit == '0') ++firstDigit;
      writtenForm = firstDigit - fraction <= json_number::kMostPlainFractionZeros;
    }
  }
  if (*p == 'e' || *p == 'E') {
    writtenForm = false;
    ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!isDigit(*p)) return false;
    long exponent = 0;
    do {
      if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
      ++p;
    } while (isDigit(*p));
    magnitude += negative ? -exponent : exponent;
    growth_ += json_number::kMaxWrittenLength;
  } else {
    growth_ += 1;  // rounding can carry into one more integer digit
  }
  numberWritten_ = writtenForm && (digits <= json_number::kMostExactDigits ||
                                   json_number::isNearestOfFewestDigits(integer, dot, p));
  if (magnitude > kOverflowCheckMagnitude) {
    double value = json_number::parse(std::string_view(p_, static_cast<std::size_t>(p - p_)));
    if (std::isinf(value)) outOfRange_ = true;
  }
  p_ = p;
  return true;
}

// A string value at p_. A long one that is not plain gets a copy plan.
bool Parser::readStringValue(std::uint64_t ref) {
  const std::size_t growthBefore = growth_;
  // Most strings are plain: their first run of plain bytes ends at the closing quote.
  const char* run = skipPlain(p_ + 1);
  if (*run == '"' && run != end_) {
    nodes_.push(
        makeNode(JsonKind::String, ref | (growth_ == growthBefore ? json_tree::kPlainString : 0)));
    p_ = run + 1;
    return true;
  }
  StringFacts facts;
  const std::size_t planBegin = plans_.size();
  for (std::size_t i = 0; i < json_tree::kPlanHeader; ++i) plans_.push(0);
  // Bytes that grow when written are edits: where the run held some, it is scanned again.
  const char* from = growth_ == growthBefore ? run : p_ + 1;
  growth_ = growthBefore;
  const char* after = scanString<true>(from, facts);
  if (after == nullptr) return false;
  // Whatever writing escapes or repairs shows as growth or as an escape.
  const bool plain = !facts.escapes && growth_ == growthBefore;
  std::uint64_t flags = plain ? json_tree::kPlainString : 0;
  if (plain || static_cast<std::size_t>(after - p_) < json_tree::kPlannedLength) {
    plans_.truncate(planBegin);
    if (facts.invalidUtf8) flags |= json_tree::kInvalidUtf8;
  } else {
    plans_[planBegin] = static_cast<std::uint64_t>(p_ - begin_);
    plans_[planBegin + 1] = static_cast<std::uint64_t>(after - 1 - begin_);
    plans_[planBegin + 2] = plans_.size() - planBegin - json_tree::kPlanHeader;
    planStarts_.push_back(planBegin);
    flags = json_tree::kPlannedString;
  }
  nodes_.push(makeNode(JsonKind::String, ref | flags));
  p_ = after;
  return true;
}

bool Parser::readLiteral(const char* word, std::size_t length) {
  if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) {
    return false;
  }
  p_ += length;
  return true;
}

void Parser::closeContainer() {
  const std::size_t node = open_.back();
  nodes_[node + 1] = nodes_.size();
  const bool wasObject = inObject_;
  const bool copied = wasObject && copied_.copied && !copied_.spaced && copied_.members != 0;
  if (copied) nodes_[node] |= json_tree::kCopiedObject;
  open_.pop_back();
  inObject_ = !open_.empty() && kindOf(nodes_[open_.back()]) == JsonKind::Object;
  if (!wasObject) {
    // An array of scalars leaves the object that holds it still to be copied.
    copied_.copied = copied_.copied && inObject_;
  } else if (copied && !copied_.nests && inObject_) {
    // An object that holds none leaves the object that holds it still to be copied.
    copied_ = outer_;
    copied_.nests = true;
  } else {
    copied_.copied = false;
  }
}

JsonError Parser::run() {
  if (static_cast<std::size_t>(end_ - begin_) > json_tree::kMaxText) return JsonError::Syntax;
  // About one word per eight bytes of text: enough for most events without growing. Only the
  // part that is used is ever touched.
  nodes_.reserve(static_cast<std::size_t>(end_ - begin_) / 8 + 8);
  open_.reserve(64);
  skipSpace();
  for (;;) {
    // A value starts at p_.
    std::uint64_t ref = inObject_ ? memberRef_ : static_cast<std::uint64_t>(p_ - begin_);
    char c = *p_;
    if (c == '{' || c == '[') {
      if (open_.size() == kJsonMaxDepth) return JsonError::Syntax;
      bool object = c == '{';
      if (object) {
        if (inObject_) outer_ = copied_;
        copied_ = {true, false, false, 0};
      } else {
        // An array directly in an object that may be copied.
        copied_.copied = copied_.copied && inObject_;
      }
      open_.push_back(nodes_.size());
      depth_ = std::max(depth_, open_.size());
      nodes_.push(makeNode(object ? JsonKind::Object : JsonKind::Array, ref));
      nodes_.push(0);
      inObject_ = object;
      ++p_;
      skipSpace();
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        closeContainer();
      } else {
        if (object && !readName()) return JsonError::Syntax;
        continue;
      }
    } else if (c == '"') {
      if (!readStringValue(ref)) return JsonError::Syntax;
      copied_.copied = copied_.copied && json_tree::isCopiedScalar(nodes_[nodes_.size() - 1]);
    } else if (c == '-' || isDigit(c)) {
      if (!readNumber()) return JsonError::Syntax;
      nodes_.push(
          makeNode(JsonKind::Number, ref | (numberWritten_ ? json_tree::kWrittenNumber : 0)));
      // A number that is not its written form is converted on its own, but only as a member.
      copied_.copied = copied_.copied && (numberWritten_ || inObject_);
    } else if (c == 't') {
      if (!readLiteral("true", 4)) return JsonError::Syntax;
      nodes_.push(makeNode(JsonKind::True, ref));
    } else if (c == 'f') {
      if (!readLiteral("false", 5)) return JsonError::Syntax;
      nodes_.push(makeNode(JsonKind::False, ref));
    } else if (c == 'n') {
      if (!readLiteral("null", 4)) return JsonError::Syntax;
      nodes_.push(makeNode(JsonKind::Null, ref));
    } else {
      return JsonError::Syntax;
    }
    // After a value: close what ends here, then find the next value.
    for (;;) {
      skipSpace();
      if (open_.empty()) {
        if (p_ != end_) return JsonError::Syntax;
        return outOfRange_ ? JsonError::OutOfRange : JsonError::None;
      }
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        if (inObject_ && !readName()) return JsonError::Syntax;
        break;
      }
      if (*p_ != (inObject_ ? '}' : ']')) return JsonError::Syntax;
      ++p_;
      closeContainer();
    }
  }
}

}  // namespace

JsonError JsonReader::parse(JsonDocument& doc) {
  Parser parser(doc.nodes_, doc.keys_, doc.plans_, doc.planStarts_, doc.text_);
  JsonError error = parser.run();
  doc.writeBound_ = doc.text_.size() + parser.growth();
  doc.depth_ = parser.depth();
  doc.holdsInfinity_ = parser.outOfRange();
  return error;
}

JsonError JsonReader::readObject(TextBuffer text, std::optional<JsonDocument>& out) {
  JsonDocument doc;
  doc.text_ = std::move(text);
  JsonError error = parse(doc);
  if (error == JsonError::Syntax) return error;
  JsonKind root = kindOf(doc.nodes_[0]);
  if (root == JsonKind::Null) return JsonError::None;
  if (root != JsonKind::Object) return JsonError::WrongKind;
  doc.nodes_.shrinkToFit();
  out = std::move(doc);
  return error;
}

JsonError readJsonObject(TextBuffer text, std::optional<JsonDocument>& out) {
  return JsonReader::readObject(std::move(text), out);
}

JsonError readJsonObject(std::string_view text, std::optional<JsonDocument>& out) {
  return JsonReader::readObject(TextBuffer(text), out);
}

}  // namespace korvane
