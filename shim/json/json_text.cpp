#include "json_text.h"

#include "string_chunk.h"

#include <algorithm>
#include <array>

namespace korvane::json_text {
namespace {

using ByteTable = std::array<bool, 256>;

template <typename Flag>
constexpr ByteTable makeTable(Flag flag) {
  ByteTable table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = flag(c);
  return table;
}

constexpr bool escapedOnOutput(int c) {
  return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Stops while copying arbitrary bytes: control characters too.
struct RawStops {
  static constexpr ByteTable table =
      makeTable([](int c) { return escapedOnOutput(c) || c < 0x20 || c >= 0x80; });
  static std::uint64_t word(std::uint64_t w) {
    return bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesAngleOrAmpersand(w) |
           bytesControlOrHigh(w);
  }
#ifdef KORVANE_JSON_BLOCK_SCAN
  static unsigned block(Block v) {
    return blockMask(blockOr(blockOr(blockEqual(v, '"'), blockEqual(v, '\\')),
                             blockOr(blockAngleOrAmpersand(v), blockControlOrHigh(v))));
  }
#endif
};

// Stops while decoding: the end, escapes, and bytes to check as UTF-8.
struct DecodeStops {
  static constexpr ByteTable table =
      makeTable([](int c) { return c == '"' || c == '\\' || c >= 0x80; });
  static std::uint64_t word(std::uint64_t w) {
    return bytesEqual(w, '"') | bytesEqual(w, '\\') | (w & kHighBits);
  }
#ifdef KORVANE_JSON_BLOCK_SCAN
  static unsigned block(Block v) {
    return blockMask(blockOr(blockEqual(v, '"'), blockEqual(v, '\\'))) | blockMask(v);
  }
#endif
};

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

std::uint32_t hex4(const char* p) {
  return static_cast<std::uint32_t>(hexValue(p[0]) << 12 | hexValue(p[1]) << 8 |
                                    hexValue(p[2]) << 4 | hexValue(p[3]));
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  char bytes[4];
  std::size_t n;
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(bytes, n);
}

char* writeUnicodeEscape(char* w, std::uint32_t cp) {
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHexDigits[(cp >> 12) & 0xF];
  w[3] = kHexDigits[(cp >> 8) & 0xF];
  w[4] = kHexDigits[(cp >> 4) & 0xF];
  w[5] = kHexDigits[cp & 0xF];
  return w + 6;
}

char* writeTwo(char* w, char escaped) {
  w[0] = '\\';
  w[1] = escaped;
  return w + 2;
}

// One ASCII character as it is written inside a string.
char* writeEscapedAscii(char* w, char c) {
  switch (c) {
    case '"':
      return writeTwo(w, '"');
    case '\\':
      return writeTwo(w, '\\');
    case '\b':
      return writeTwo(w, 'b');
    case '\f':
      return writeTwo(w, 'f');
    case '\n':
      return writeTwo(w, 'n');
    case '\r':
      return writeTwo(w, 'r');
    case '\t':
      return writeTwo(w, 't');
    case '<':
    case '>':
    case '&':
      return writeUnicodeEscape(w, static_cast<std::uint32_t>(c));
    default:
      if (static_cast<unsigned char>(c) < 0x20)
        return writeUnicodeEscape(w, static_cast<std::uint32_t>(c));
      *w = c;
      return w + 1;
  }
}

char* writeEscapedCodePoint(char* w, std::uint32_t cp) {
  if (cp < 0x80) return writeEscapedAscii(w, static_cast<char>(cp));
  if (cp == 0x2028 || cp == 0x2029) return writeUnicodeEscape(w, cp);
  if (cp < 0x800) {
    w[0] = static_cast<char>(0xC0 | (cp >> 6));
    w[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return w + 2;
  }
  if (cp < 0x10000) {
    w[0] = static_cast<char>(0xE0 | (cp >> 12));
    w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    w[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return w + 3;
  }
  w[0] = static_cast<char>(0xF0 | (cp >> 18));
  w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  w[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return w + 4;
}

// The character of a two-byte escape other than \u, as decoded text.
char simpleEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // the quotation mark, the reverse solidus and the solidus stand for themselves
  }
}

// Writes the UTF-8 sequence or invalid byte at `p` with the output rules; advances `p`.
char* writeNonAscii(char* w, const char*& p, const char* end) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  std::size_t length = utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
  if (length == 0) {
    ++p;
    std::memcpy(w, kReplacement, 3);
    return w + 3;
  }
  p += length;
  if (length == 3 && isLineOrParagraphSeparator(u)) {
    return writeUnicodeEscape(w, u[2] == 0xA8 ? 0x2028 : 0x2029);
  }
  std::memcpy(w, u, length);
  return w + length;
}

// Writes what stands at `at` in a validated string's text, where the written form differs from
// it (an escape other than a short one, or a byte written escaped or repaired); advances `at`.
char* writeChanged(char* w, const char*& at, const char* end);

}  // namespace

std::uint32_t decodeUnicodeEscape(const char* p, const char* end, std::size_t& length) {
  std::uint32_t unit = hex4(p + 2);
  length = 6;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      std::uint32_t low = hex4(p + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        length = 12;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    return 0xFFFD;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return 0xFFFD;
  return unit;
}

const char* decodeString(const char* p, const char* end, std::string& out) {
  for (;;) {
    const char* stop = findStop<DecodeStops>(p, end);
    out.append(p, static_cast<std::size_t>(stop - p));
    p = stop;
    if (p == end || *p == '"') return p;
    if (*p == '\\') {
      if (p[1] == 'u') {
        std::size_t length;
        appendUtf8(out, decodeUnicodeEscape(p, end, length));
        p += length;
      } else {
        out.push_back(simpleEscape(p[1]));
        p += 2;
      }
    } else {
      auto* u = reinterpret_cast<const unsigned char*>(p);
      std::size_t length = utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
      if (length == 0) {
        out.append(kReplacement, 3);
        ++p;
      } else {
        out.append(p, length);
        p += length;
      }
    }
  }
}

namespace {

// Where copying from `p` has to pause so that the output stays within the spill's limit: a copy
// writes as many bytes as it reads.
inline const char* copyEnd(const char* p, const char* end, const char* w, const Spill* spill) {
  if (spill == nullptr) return end;
  auto room = static_cast<std::size_t>(spill->limit - w);
  return static_cast<std::size_t>(end - p) > room ? p + room : end;
}

// Room for one escape, or for a run long enough to be worth a copy.
inline char* makeRoom(char* w, Spill* spill) {
  // Signed: a writer may have gone a few bytes past the limit, into the slack.
  if (spill != nullptr && spill->limit - w < static_cast<std::ptrdiff_t>(kSpillRoom)) {
    return spill->flush(w);
  }
  return w;
}

// kSpill is whether `spill` is set: without one, the checks for room compile away.
//
// Each chunk is classified once and stored whole; each stop then keeps what came before it,
// writes its replacement and stores the rest of the chunk again behind that. The stops are the
// end, \u and \/ (the other escapes are written as they were read), the bytes written as
// escapes, and the bytes that may need repair or an escape.
template <bool kRepair, bool kSpill>
char* writeSource(char* w, const char* p, const char* end, Spill* spill) {
  static_assert(kSpillRoom >= kChunk && kWriteSlack >= kChunk);
  if constexpr (!kSpill) spill = nullptr;
  w = makeRoom(w, spill);
  *w++ = '"';
  for (;;) {
    w = makeRoom(w, spill);
    const Chunk chunk(p, end);
    chunk.store(w);
    const std::uint64_t backslashes = chunk.equal('\\');
    bool escapesNext = false;
    const std::uint64_t escaped = backslashes != 0 ? escapedBytes(backslashes, escapesNext) : 0;
    std::uint64_t stops = (chunk.equal('"') & ~escaped) | chunk.angleOrAmpersand() |
                          (kRepair ? chunk.high() : chunk.equal('\xE2')) |
                          (escaped != 0 ? escaped & (chunk.equal('u') | chunk.equal('/')) : 0);
    const std::size_t whole = escapesNext ? kChunk - 1 : kChunk;
    std::size_t done = 0;  // bytes of the chunk written so far
    while (stops != 0) {
      auto stop = static_cast<std::size_t>(std::countr_zero(stops));
      w += stop - done;
      // An escape is taken up from its backslash, which has been stored but not yet kept.
      if ((escaped >> stop) & 1) {
        --stop;
        --w;
      }
      const char* at = p + stop;
      if (*at == '"') {
        w = makeRoom(w, spill);
        *w++ = '"';
        return w;
      }
      w = makeRoom(w, spill);
      w = writeChanged(w, at, end);
      done = static_cast<std::size_t>(at - p);
      if (done >= whole) break;
      // Near the end of a piece the rest is taken up as a chunk of its own, after the flush.
      if (kSpill && spill->limit - w < static_cast<std::ptrdiff_t>(kChunk)) break;
      Chunk(at, end).store(w);
      stops &= ~std::uint64_t{0} << done;
    }
    if (stops == 0) {  // the rest of the chunk, stored, holds no stop
      w += whole - done;
      done = whole;
    }
    p += done;
  }
}

char* writeChanged(char* w, const char*& at, const char* end) {
  if (*at == '\\') {
    if (at[1] == '/') {
      at += 2;
      *w = '/';
      return w + 1;
    }
    std::size_t length;
    w = writeEscapedCodePoint(w, decodeUnicodeEscape(at, end, length));
    at += length;
    return w;
  }
  if (static_cast<unsigned char>(*at) < 0x80) return writeEscapedAscii(w, *at++);
  return writeNonAscii(w, at, end);
}

// Copies [p, to) to `w`, in pieces as the spill fills.
inline char* copyRun(char* w, const char* p, const char* to, Spill* spill) {
  auto length = static_cast<std::size_t>(to - p);
  if (spill != nullptr) {
    while (length > static_cast<std::size_t>(spill->limit - w)) {
      auto room = static_cast<std::size_t>(spill->limit - w);
      std::memcpy(w, p, room);
      p += room;
      length -= room;
      w = spill->flush(w + room);
    }
  }
  std::memcpy(w, p, length);
  return w + length;
}

}  // namespace

char* writePlannedString(char* w, const char* text, const std::uint64_t* plan, const char* end,
                         Spill* spill) {
  const char* p = text + plan[0];
  const char* const close = text + plan[1];
  const std::uint64_t* const edits = plan + 3;
  for (std::uint64_t i = 0, count = plan[2]; i < count; ++i) {
    const char* at = text + edits[i];
    if (at < p) continue;  // taken up by the edit before it (the second half of a pair)
    w = copyRun(w, p, at, spill);
    w = makeRoom(w, spill);
    w = writeChanged(w, at, end);
    p = at;
  }
  return copyRun(w, p, close + 1, spill);
}

char* writeSourceString(char* w, const char* p, const char* end, bool invalidUtf8, Spill* spill) {
  if (spill == nullptr) {
    return invalidUtf8 ? writeSource<true, false>(w, p, end, nullptr)
                       : writeSource<false, false>(w, p, end, nullptr);
  }
  return invalidUtf8 ? writeSource<true, true>(w, p, end, spill)
                     : writeSource<false, true>(w, p, end, spill);
}

char* writeRawString(char* w, std::string_view bytes, Spill* spill) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  w = makeRoom(w, spill);
  *w++ = '"';
  for (;;) {
    const char* pause = copyEnd(p, end, w, spill);
    copyUntilStop<RawStops>(p, w, pause);
    if (p == pause && pause != end) {
      w = spill->flush(w);
      continue;
    }
    if (p == end) break;
    w = makeRoom(w, spill);
    if (static_cast<unsigned char>(*p) < 0x80) {
      w = writeEscapedAscii(w, *p);
      ++p;
    } else {
      w = writeNonAscii(w, p, end);
    }
  }
  w = makeRoom(w, spill);
  *w++ = '"';
  return w;
}

char* copyPlainString(char* w, const char* p, const char* end, Spill* spill) {
  // A short string, the most common, is found in the 16 bytes after its opening quotation mark
  // and goes out with one fixed-size move (the text may be read that far past its end).
  if constexpr (kWordScan) {
    std::size_t closing = 0;
#ifdef KORVANE_JSON_BLOCK_SCAN
    if (unsigned quotes = blockMask(blockEqual(loadBlock(p + 1), '"')); quotes != 0) {
      closing = 1 + static_cast<std::size_t>(std::countr_zero(quotes));
    }
#else
    if (std::uint64_t quotes = bytesEqual(load8(p + 1), '"'); quotes != 0) {
      closing = 1 + static_cast<std::size_t>(std::countr_zero(quotes) / 8);
    } else if ((quotes = bytesEqual(load8(p + 9), '"')) != 0) {
      closing = 9 + static_cast<std::size_t>(std::countr_zero(quotes) / 8);
    }
#endif
    if (closing != 0) {
      w = makeRoom(w, spill);
      std::memcpy(w, p, 32);
      return w + closing + 1;
    }
  }
  // Otherwise the first quotation mark after the opening one closes the string; the span between
  // them, both included, goes out with one copy, or one per piece when it outgrows the buffer.
  const char* close =
      static_cast<const char*>(std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1)));
  std::string_view span(p, static_cast<std::size_t>(close + 1 - p));
  if (spill != nullptr) {
    w = makeRoom(w, spill);
    while (span.size() > static_cast<std::size_t>(spill->limit - w)) {
      auto room = static_cast<std::size_t>(spill->limit - w);
      std::memcpy(w, span.data(), room);
      span.remove_prefix(room);
      w = spill->flush(w + room);
    }
  }
  std::memcpy(w, span.data(), span.size());
  return w + span.size();
}

char* writePlainString(char* w, std::string_view bytes, Spill& spill) {
  w = makeRoom(w, &spill);
  *w++ = '"';
  while (!bytes.empty()) {
    auto room = static_cast<std::size_t>(spill.limit - w);
    if (room == 0) {
      w = spill.flush(w);
      continue;
    }
    std::size_t n = std::min(room, bytes.size());
    std::memcpy(w, bytes.data(), n);
    w += n;
    bytes.remove_prefix(n);
  }
  w = makeRoom(w, &spill);
  *w++ = '"';
  return w;
}

}  // namespace korvane::json_text
