// Writing JSON text: member order, escapes, number forms, and writes that fail whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "json_number.h"
#include "json_test_support.h"

namespace korvane {
namespace {

using testing::nested;
using testing::reencode;

struct WriteCase {
  std::string input;
  std::string output;
  std::string_view caseText() const { return input; }
};

void PrintTo(const WriteCase& c, std::ostream* out) {
  testing::printText(c.input, out);
}

class Reencode : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Reencode, WritesTheCanonicalForm) {
  EXPECT_EQ(reencode(GetParam().input), GetParam().output) << GetParam().input;
}

std::string n(const std::string& number) {
  return "{\"n\":" + number + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, Reencode,
    ::testing::Values(
        WriteCase{n("1.0"), n("1")}, WriteCase{n("1E2"), n("100")}, WriteCase{n("-0"), n("-0")},
        WriteCase{n("-0.0"), n("-0")}, WriteCase{n("0.0"), n("0")}, WriteCase{n("-0e5"), n("-0")},
        WriteCase{n("0.0000001"), n("1e-7")}, WriteCase{n("0.000001"), n("0.000001")},
        WriteCase{n("0.0000012345"), n("0.0000012345")}, WriteCase{n("0.00000099"), n("9.9e-7")},
        WriteCase{n("1e-6"), n("0.000001")}, WriteCase{n("1e21"), n("1e+21")},
        WriteCase{n("1e20"), n("100000000000000000000")},
        WriteCase{n("999999999999999999999"), n("1e+21")},
        WriteCase{n("99999999999999999999"), n("100000000000000000000")},
        WriteCase{n("123456789012345678901"), n("123456789012345680000")},
        WriteCase{n("1.5e300"), n("1.5e+300")}, WriteCase{n("-1.25E-10"), n("-1.25e-10")},
        WriteCase{n("9007199254740993"), n("9007199254740992")},
        WriteCase{n("5e-324"), n("5e-324")}, WriteCase{n("2.4703282292062327e-324"), n("0")},
        WriteCase{n("-2.4703282292062328e-324"), n("-5e-324")}, WriteCase{n("1e-400"), n("0")},
        WriteCase{n("-1e-400"), n("-0")},
        WriteCase{n("1.7976931348623157e308"), n("1.7976931348623157e+308")},
        WriteCase{n("0.1"), n("0.1")}, WriteCase{n("0.10"), n("0.1")},
        WriteCase{n("100"), n("100")}, WriteCase{n("1.50"), n("1.5")},
        WriteCase{n("0.30000000000000004"), n("0.30000000000000004")},
        WriteCase{n("123456.789e3"), n("123456789")},
        WriteCase{n("[1,-1,1.5,-1.5,1e2]"), n("[1,-1,1.5,-1.5,100]")}),
    testing::NameByText());

std::string s(const std::string& content) {
  return "{\"s\":\"" + content + "\"}";
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, Reencode,
    ::testing::Values(
        WriteCase{s("<>&"), s(R"(\u003c\u003e\u0026)")},
        WriteCase{s(R"(\u003C\u003E\u0026)"), s(R"(\u003c\u003e\u0026)")},
        WriteCase{s("\xE2\x80\xA8\xE2\x80\xA9"), s(R"(\u2028\u2029)")},
        WriteCase{s(R"(\u2028\u2029)"), s(R"(\u2028\u2029)")},
        WriteCase{s("\xE2\x80\xA7\xE2\x80\xAA"), s("\xE2\x80\xA7\xE2\x80\xAA")},
        WriteCase{s(R"(\b\f\n\r\t)"), s(R"(\b\f\n\r\t)")},
        WriteCase{s(R"(\u0008\u000C\u000a\u000D\u0009)"), s(R"(\b\f\n\r\t)")},
        WriteCase{s(R"(\u0000\u0001\u001F\u000B)"), s(R"(\u0000\u0001\u001f\u000b)")},
        WriteCase{s(R"(\"\\)"), s(R"(\"\\)")}, WriteCase{s(R"(\/ / \u002F)"), s("/ / /")},
        WriteCase{s("\x7F"
                    R"(\u007F)"),
                  s("\x7F\x7F")},
        WriteCase{s(R"(\u00e9\u4e2d\ud83d\ude00)"), s("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80")},
        WriteCase{s(R"(\ud800|\udfff)"), s("\xEF\xBF\xBD|\xEF\xBF\xBD")},
        WriteCase{s("a\xFF"
                    "b\xC0\xAF"
                    "c"),
                  s("a\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD\xEF\xBF\xBD"
                    "c")},
        WriteCase{s("\xE2\x80\xA8\xFF"), s("\\u2028\xEF\xBF\xBD")},
        WriteCase{s("0123456789<0123456789\xE2\x80\xA8"
                    "0123456789\\n0123456789&"),
                  s("0123456789\\u003c0123456789\\u20280123456789\\n0123456789\\u0026")},
        WriteCase{"{\"<\\u003e\xFF\":1}", "{\"\\u003c\\u003e\xEF\xBF\xBD\":1}"}),
    testing::NameByText());

INSTANTIATE_TEST_SUITE_P(
    Structure, Reencode,
    ::testing::Values(WriteCase{" { \"b\" : 1 ,\n\"a\" : [ true , false , null ] } ",
                                R"({"a":[true,false,null],"b":1})"},
                      WriteCase{R"({"b":{"d":1,"c":2},"a":[{"f":1,"e":2}]})",
                                R"({"a":[{"e":2,"f":1}],"b":{"c":2,"d":1}})"},
                      WriteCase{R"({"a":{},"b":[],"c":[{}],"d":null})",
                                R"({"a":{},"b":[],"c":[{}],"d":null})"},
                      // Byte order of the names, which is code point order; shorter prefix first.
                      WriteCase{"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3,\"\":4,\"zz\":5,"
                                "\"\xF0\x9F\x98\x80\":6,\"\xEF\xBF\xBF\":7}",
                                "{\"\":4,\"Z\":3,\"z\":2,\"zz\":5,\"\xC3\xA9\":1,\"\xEF\xBF\xBF\":"
                                "7,\"\xF0\x9F\x98\x80\":6}"},
                      // Names sort by their decoded bytes, not by their escapes.
                      WriteCase{R"({"\u0062":1,"a":2,"\u0063":3})", R"({"a":2,"b":1,"c":3})"},
                      WriteCase{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
                      WriteCase{R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
                      WriteCase{R"({"a":1,"\u0061":2,"a":3,"\u0061":4})", R"({"a":4})"},
                      WriteCase{R"({"a":1e400,"a":1})", R"({"a":1})"},  // the infinity was replaced
                      WriteCase{"[1]", "<absent>"}, WriteCase{"null", "<absent>"}),
    testing::NameByText());

// The scanners look at many bytes at a time and finish byte by byte: a special byte must be
// found wherever it falls in a long run of plain ones.
TEST(WriteString, SpecialBytesAtEveryPositionOfALongString) {
  struct Special {
    std::string source;  // inside a JSON string
    std::string raw;     // the bytes it stands for
    std::string written;
  };
  const Special specials[] = {
      {R"(\")", "\"", R"(\")"},
      {R"(\\)", "\\", R"(\\)"},
      {R"(\n)", "\n", R"(\n)"},
      {R"(\u0001)", "\x01", R"(\u0001)"},
      {"<", "<", R"(\u003c)"},
      {">", ">", R"(\u003e)"},
      {"&", "&", R"(\u0026)"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8", R"(\u2028)"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xFF", "\xFF", "\xEF\xBF\xBD"},
      {R"(\/)", "/", "/"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Runs of backslashes: the parity of the run decides what is escaped.
      {R"(\\\")", "\\\"", R"(\\\")"},
      {R"(\\u0041)", "\\u0041", R"(\\u0041)"},
      {R"(\\\\\u0041)", "\\\\A", R"(\\\\A)"},
      {R"(\\\\\\\\/)", "\\\\\\\\/", R"(\\\\\\\\/)"},
  };
  // Long enough that every special falls at each position of a 64-byte chunk, and across the
  // boundary between two.
  constexpr std::size_t kLength = 150;
  for (const Special& special : specials) {
    for (std::size_t at = 0; at <= kLength; ++at) {
      std::string before(at, 'a'), after(kLength - at, 'b');
      std::string expected = "{\"s\":\"" + before + special.written + after + "\"}";
      EXPECT_EQ(reencode("{\"s\":\"" + before + special.source + after + "\"}"), expected)
          << special.source << " at " << at;
      JsonWriter w;
      w.beginObject();
      w.key("s");
      w.string(before + special.raw + after);
      w.endObject();
      EXPECT_EQ(std::move(w).finish(), expected) << special.source << " at " << at;
    }
  }
  for (std::size_t at = 0; at <= kLength; ++at) {
    JsonError error;
    // A raw control character, escapes that do not exist (of a letter, of a non-ASCII byte) and
    // a \u without four hex digits.
    for (std::string_view bad : {"\x1F", "\\x", "\\\xC3\xA9", "\\u12G4", "\\\\\\'"}) {
      reencode("{\"s\":\"" + std::string(at, 'a') + std::string(bad) +
                   std::string(kLength - at, 'b') + "\"}",
               &error);
      EXPECT_EQ(error, JsonError::Syntax) << bad << " at " << at;
    }
    // An unterminated string is found wherever the text ends.
    reencode("{\"s\":\"" + std::string(at, 'a'), &error);
    EXPECT_EQ(error, JsonError::Syntax) << at;
  }
}

TEST(WriteMembers, LargeObjectsAndLongNamesSortAndDropDuplicates) {
  // More members than the insertion sort takes, in falling order, each name given twice.
  std::string text = "{";
  for (int i = 39; i >= 0; --i) {
    std::string name = "k" + std::to_string(100 + i);
    text += "\"" + name + "\":0,\"" + name + "\" : " + std::to_string(i) + ",";
  }
  text += "\"abcdefgh\":1,\"abcdefghX\":2,\"abcdefgh\\u0000\":3,\"abcdefg\":4,\"abcdefgh\":5}";
  std::string expected = "{\"abcdefg\":4,\"abcdefgh\":5,\"abcdefgh\\u0000\":3,\"abcdefghX\":2";
  for (int i = 0; i < 40; ++i)
    expected += ",\"k" + std::to_string(100 + i) + "\":" + std::to_string(i);
  EXPECT_EQ(reencode(text + ""), expected + "}");

  std::string longName(70000, 'n');
  EXPECT_EQ(
      reencode("{\"" + longName + "z\" \t: 1, \"" + longName + "\":2, \"" + longName + "z\":3}"),
      "{\"" + longName + "\":2,\"" + longName + "z\":3}");
}

TEST(WriteNumber, LaysOutTheShortestDigits) {
  struct NumberCase {
    double value;
    const char* text;
  };
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123456789012345683968.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
      {4.9406564584124654e-324, "5e-324"},
      {1.5e100, "1.5e+100"},
      {12345.678, "12345.678"},
  };
  for (const NumberCase& c : cases) {
    JsonWriter w;
    w.number(c.value);
    EXPECT_EQ(std::move(w).finish(), c.text);
  }
}

// Tokens that are copied as they stand must be exactly what the conversion would write, whether
// the rule is applied to a token or decided by the reader as it reads a document.
TEST(WriteNumber, CopiedTokensMatchTheConvertedForm) {
  std::mt19937_64 random(7);
  auto digits = [&](int count, bool leadingZeroAllowed) {
    std::string d;
    for (int i = 0; i < count; ++i) {
      char c = static_cast<char>('0' + random() % 10);
      if (i == 0 && !leadingZeroAllowed && c == '0') c = '1';
      d += c;
    }
    return d;
  };
  int copied = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string token = random() % 2 ? "-" : "";
    int integerDigits = static_cast<int>(random() % 18);
    token += integerDigits == 0 ? "0" : digits(integerDigits, false);
    if (random() % 2)
      token += "." + std::string(random() % 8, '0') + digits(1 + random() % 16, true);
    std::string converted;
    json_number::append(converted, json_number::parse(token));
    if (json_number::isWrittenForm(token)) {
      ++copied;
      ASSERT_EQ(token, converted);
    }
    ASSERT_EQ(reencode("{\"n\":" + token + "}"), "{\"n\":" + converted + "}") << token;
  }
  EXPECT_GT(copied, 10000);

  // Tokens of 16 and 17 digits are copied when their digits are the fewest, and of those the
  // nearest, for their value: the written forms of random doubles, and the same with the last
  // digit one off, which mostly reads back as the same double but is not its written form.
  std::uniform_real_distribution<double> unit(1.0, 10.0);
  for (int i = 0; i < 200000; ++i) {
    const double value = unit(random) * std::pow(10.0, static_cast<int>(random() % 22) - 6);
    std::string written;
    json_number::append(written, value);
    std::string nudged = written;
    char& last = nudged.back();
    last = last == '9' ? '8' : static_cast<char>(last + 1);
    for (const std::string& token : {written, nudged}) {
      std::string converted;
      json_number::append(converted, json_number::parse(token));
      if (json_number::isWrittenForm(token)) {
        ASSERT_EQ(token, converted);
      }
      ASSERT_EQ(reencode("{\"n\":" + token + "}"), "{\"n\":" + converted + "}") << token;
    }
  }
  for (const char* token :
       {"0.30000000000000004", "0.4737710141702789", "1734508420.833266", "-0.29860594962301334",
        "4503599627370495.5", "0.0001234567890123456"}) {
    EXPECT_TRUE(json_number::isWrittenForm(token)) << token;
  }
  for (const char* token : {"0.30000000000000005", "0.47377101417027890", "1734508420.8332661",
                            "0.00012345678901234568", "12345678901234567890"}) {
    EXPECT_FALSE(json_number::isWrittenForm(token)) << token;
  }
}

TEST(WriteString, EscapesArbitraryBytes) {
  JsonWriter w;
  w.string(std::string("\0\x01\x1f\x7f \"\\/<>&\b\f\n\r\t", 16) +
           "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xFF\xE2\x82");
  EXPECT_EQ(std::move(w).finish(),
            "\"\\u0000\\u0001\\u001f\x7f \\\"\\\\/\\u003c\\u003e\\u0026\\b\\f\\n\\r\\t"
            "\\u2028\\u2029\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(WriteEnvelope, CallerMembersAroundADocument) {
  std::optional<JsonDocument> event;
  ASSERT_EQ(readJsonObject(R"({"z":1,"a":"<x>"})", event), JsonError::None);
  JsonWriter w;
  w.beginObject();
  w.key("event");
  w.document(*event);
  w.key("op");
  w.string("check");
  w.endObject();
  EXPECT_EQ(std::move(w).finish(), R"({"event":{"a":"\u003cx\u003e","z":1},"op":"check"})");

  JsonWriter absent;
  absent.beginObject();
  absent.key("event");
  absent.null();
  absent.key("op");
  absent.string("end");
  absent.key("list");
  absent.beginArray();
  absent.boolean(true);
  absent.number(2);
  absent.beginObject();
  absent.endObject();
  absent.endArray();
  absent.endObject();
  EXPECT_EQ(std::move(absent).finish(), R"({"event":null,"op":"end","list":[true,2,{}]})");
}

std::optional<std::string> envelope(const JsonDocument& event) {
  JsonWriter w;
  w.beginObject();
  w.key("event");
  w.document(event);
  w.key("op");
  w.string("capture");
  w.endObject();
  return std::move(w).finish();
}

TEST(WriteFailure, InfinityAnywhereFailsTheWholeWrite) {
  for (std::string text :
       {std::string(R"({"a":1e400})"), std::string(R"({"b":[1,2,{"c":-1e400}],"a":"x"})"),
        "{\"a\":" + nested(300, "[", "1e999", "]") + "}"}) {
    std::optional<JsonDocument> event;
    ASSERT_EQ(readJsonObject(text, event), JsonError::OutOfRange);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(envelope(*event), std::nullopt) << text;
  }
  JsonWriter w;
  w.beginArray();
  w.number(INFINITY);
  w.endArray();
  EXPECT_EQ(std::move(w).finish(), std::nullopt);
  JsonWriter nan;
  nan.number(NAN);
  EXPECT_EQ(std::move(nan).finish(), std::nullopt);
}

TEST(WriteFailure, NestingCountsAcrossTheEnvelope) {
  // 10000 levels: written alone, but one too deep inside the envelope.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    std::string deepest = "{\"k\":" + nested(9999, open, "0", close) + "}";
    std::optional<JsonDocument> event;
    ASSERT_EQ(readJsonObject(deepest, event), JsonError::None);
    JsonWriter alone;
    alone.document(*event);
    std::optional<std::string> written = std::move(alone).finish();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, deepest);
    EXPECT_EQ(envelope(*event), std::nullopt);

    std::string shallower = "{\"k\":" + nested(9998, open, "0", close) + "}";
    ASSERT_EQ(readJsonObject(shallower, event), JsonError::None);
    std::optional<std::string> wrapped = envelope(*event);
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(*wrapped, "{\"event\":" + shallower + ",\"op\":\"capture\"}");
  }
  JsonWriter w;
  for (int i = 0; i < 10001; ++i) w.beginArray();
  for (int i = 0; i < 10001; ++i) w.endArray();
  EXPECT_EQ(std::move(w).finish(), std::nullopt);
}

TEST(WriteFailure, DroppedDuplicatesDoNotCountForDepth) {
  std::string text = "{\"a\":" + nested(9999, "[", "", "]") + ",\"a\":1}";
  std::optional<JsonDocument> event;
  ASSERT_EQ(readJsonObject(text, event), JsonError::None);
  EXPECT_EQ(envelope(*event), R"({"event":{"a":1},"op":"capture"})");
}

TEST(WriteDocument, StaysWithinItsReservedBound) {
  for (std::string text :
       {std::string(R"({"a":"<<<<>>>&&&","b":[1e0,2e-7,1e20,-5e-324],"c":"\u00e9"})"),
        "{\"" + std::string(100, '<') + "\":\"" + std::string(1000, '\xFF') + "\"}",
        "{\"s\":\"" + std::string(300, '&') + "\xE2\x80\xA8\"}",
        std::string(R"({"x":[99999999999999999999,9.99999999999999999999,1e-7,1e6]})")}) {
    std::optional<JsonDocument> doc;
    ASSERT_EQ(readJsonObject(text, doc), JsonError::None);
    JsonWriter w;
    w.document(*doc);
    std::optional<std::string> written = std::move(w).finish();
    ASSERT_TRUE(written.has_value());
    EXPECT_LE(written->size(), doc->writeBound()) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing in pieces: a document larger than one piece goes to a sink as it is written.

class Pieces final : public JsonSink {
 public:
  bool put(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return accept;
  }
  std::vector<std::string> pieces;
  bool accept = true;
};

// An envelope around `doc`, written whole, or in pieces to `sink` joined with the rest.
std::optional<std::string> wrapped(const JsonDocument& doc, Pieces* sink = nullptr,
                                   std::size_t pieceBytes = 0) {
  std::optional<JsonWriter> w;
  if (sink != nullptr) {
    w.emplace(*sink, pieceBytes);
  } else {
    w.emplace();
  }
  w->beginObject();
  w->key("event");
  w->document(doc);
  w->key("op");
  w->string("capture");
  w->endObject();
  std::optional<std::string> rest = std::move(*w).finish();
  if (!rest || sink == nullptr) return rest;
  std::string joined;
  for (const std::string& piece : sink->pieces) joined += piece;
  return joined + *rest;
}

JsonDocument readDocument(const std::string& text) {
  std::optional<JsonDocument> doc;
  readJsonObject(text, doc);
  if (!doc) ADD_FAILURE() << "no document in " << text.substr(0, 80);
  return std::move(*doc);
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Every kind of string, name and value, each long enough to cross many piece boundaries, so that
// some boundary falls inside or right before every kind of escape and copy.
const std::vector<std::string>& piecedDocuments() {
  static const std::vector<std::string> documents = {
      // Escapes of every kind, between runs of every length below a block.
      "{\"s\":\"" +
          repeated(R"(ab\n<\u00e9\ud83d\ude00&x\/)"
                   "\xE2\x80\xA8"
                   R"(0123456789abcdef\t\"\\>)"
                   "\xC3\xA9"
                   R"(\u2029q)",
                   400) +
          "\"}",
      // Invalid UTF-8: every non-ASCII byte is looked at.
      "{\"s\":\"" +
          repeated("abc\xFF\xC3\xA9<\xE2\x80\xA8\xF0\x9F\x98\x80"
                   R"(\n)"
                   "0123456",
                   600) +
          "\"}",
      // Strings copied as they stand, long and short.
      "{\"plain\":\"" + std::string(20000, 'p') + "\",\"list\":[" +
          repeated(R"("abcdefghijklmnopq","",")"
                   "\xC3\xA9"
                   R"(x",)",
                   900) +
          "\"end\"]}",
      // Long names: plain, with escapes, with bytes that writing escapes.
      "{\"" + std::string(9000, 'n') + "\":1,\"" + repeated(R"(\u0041b)", 2000) + "\":2,\"" +
          repeated("<&", 3000) + "\":3,\"" + std::string(300, 'm') + "\":4}",
      // Structure: small objects out of order, numbers in every form, duplicates.
      "{\"rows\":[" +
          repeated(R"({"z":1.0,"b":[1E2,-0,0.0000001,123456789012345678,1e21,-2.5e-3],)"
                   R"("a":{"y":null,"x":true,"x":false},"c":"<v>",)"
                   R"("d":[[],{}],"b":"dup"},)",
                   300) +
          "{}]}",
  };
  return documents;
}

TEST(WriteInPieces, SameTextAsWrittenWholeWhereverThePiecesBreak) {
  for (const std::string& text : piecedDocuments()) {
    const JsonDocument doc = readDocument(text);
    const std::optional<std::string> whole = wrapped(doc);
    ASSERT_TRUE(whole.has_value());
    for (std::size_t pieceBytes : {256, 257, 300, 1000, 4093, 65536}) {
      Pieces sink;
      EXPECT_EQ(wrapped(doc, &sink, pieceBytes), whole)
          << text.substr(0, 60) << " in pieces of " << pieceBytes;
      EXPECT_GE(sink.pieces.size(), whole->size() / pieceBytes / 2) << pieceBytes;
      for (const std::string& piece : sink.pieces) EXPECT_LE(piece.size(), pieceBytes);
    }
  }
}

TEST(WriteInPieces, ADocumentWithinOnePieceIsWrittenInOne) {
  const JsonDocument doc = readDocument(R"({"b":"<x>","a":[1.0,2]})");
  Pieces sink;
  EXPECT_EQ(wrapped(doc, &sink, 4096), wrapped(doc));
  EXPECT_TRUE(sink.pieces.empty());
}

// Long strings are written from the places where their written form differs from their text,
// found while reading; everything between those places is copied. Strings made of pieces whose
// written forms are known check that every such place is found, in order, wherever it falls.
TEST(WriteString, LongStringsAreWrittenPieceByPiece) {
  struct Piece {
    std::string source;
    std::string written;
  };
  const std::vector<Piece> ascii = {
      {"a", "a"},
      {"0123456789abcdefghijklmnopqrstu", "0123456789abcdefghijklmnopqrstu"},
      {R"(\")", R"(\")"},
      {R"(\\)", R"(\\)"},
      {R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
      {R"(\/)", "/"},
      {R"(\\/)", R"(\\/)"},
      {R"(\\u0041)", R"(\\u0041)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      // \u escapes that stay as they are, and those that do not.
      {R"(\u0001\u001f\u000b\u003c\u003e\u0026\u2028\u2029)",
       R"(\u0001\u001f\u000b\u003c\u003e\u0026\u2028\u2029)"},
      {R"(\u001B)", R"(\u001b)"},
      {R"(\u003C)", R"(\u003c)"},
      {R"(\u000a\u0009\u0008\u000c\u000d)", R"(\n\t\b\f\r)"},
      {R"(\u0022\u005c\u002f\u0041\u007f)", "\\\"\\\\/A\x7F"},
      {R"(\u00e9\u20ac)", "\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\udc00)", "\xEF\xBF\xBD"},
  };
  const std::vector<Piece> nonAscii = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {"\xE2\x80\xA9", R"(\u2029)"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},  // a lead byte that nothing continues
  };
  std::mt19937 random(11);
  std::vector<Piece> strings;
  for (int i = 0; i < 300; ++i) {
    // Some strings mostly ASCII, some mostly not, so that runs of non-ASCII bytes of every
    // length start and end everywhere in a chunk.
    const unsigned nonAsciiShare = static_cast<unsigned>(i % 4) * 3;  // in tenths
    const std::size_t length = 200 + random() % 2500;
    Piece made;
    while (made.source.size() < length) {
      const std::vector<Piece>& from = random() % 10 < nonAsciiShare ? nonAscii : ascii;
      const Piece& piece = from[random() % from.size()];
      made.source += piece.source;
      made.written += piece.written;
    }
    strings.push_back(std::move(made));
  }
  // Runs of non-ASCII bytes that reach well past a chunk before a byte to repair or escape.
  for (std::size_t lead = 0; lead < 70; ++lead) {
    Piece made{std::string(lead, 'a') + "<", std::string(lead, 'a') + R"(\u003c)"};
    for (int i = 0; i < 40; ++i) made.source += "\xC3\xA9", made.written += "\xC3\xA9";
    made.source += "\xFF\xC3\xA9\xE2\x80\xA8&";
    made.written += "\xEF\xBF\xBD\xC3\xA9\\u2028\\u0026";
    for (int i = 0; i < 100; ++i)
      made.source += "\xC3\xA9\xFF", made.written += "\xC3\xA9\xEF\xBF\xBD";
    made.source += R"(\/)" + std::string(200, 'z');
    made.written += "/" + std::string(200, 'z');
    strings.push_back(std::move(made));
  }
  for (const Piece& string : strings) {
    const std::string text = "{\"s\":\"" + string.source + "\",\"r\":[\"" + string.source + "\"]}";
    const std::string expected =
        "{\"r\":[\"" + string.written + "\"],\"s\":\"" + string.written + "\"}";
    EXPECT_EQ(reencode(text), expected) << string.source;
    const JsonDocument doc = readDocument(text);
    Pieces sink;
    EXPECT_EQ(wrapped(doc, &sink, 256), wrapped(doc)) << string.source;
  }
}

TEST(WriteInPieces, UnwritableDocumentFailsBeforeTheSinkSeesAByte) {
  const std::string pad = "\"pad\":\"" + std::string(50000, 'x') + "\"";
  const std::string deep = nested(9999, "[", "", "]");  // 10000 levels with its object
  for (const std::string& text :
       {"{" + pad + ",\"z\":[1,{\"n\":-1e400}]}", "{\"a\":1e400," + pad + "}",
        "{" + pad + ",\"d\":" + deep + "}"}) {
    const JsonDocument doc = readDocument(text);
    Pieces sink;
    EXPECT_EQ(wrapped(doc, &sink, 1024), std::nullopt) << text.substr(0, 80);
    EXPECT_TRUE(sink.pieces.empty()) << text.substr(0, 80);
  }
  // Where a later duplicate replaces what cannot be written, the write succeeds all the same.
  for (const std::string& text :
       {"{\"a\":1e400," + pad + ",\"a\":1}", "{\"d\":" + deep + "," + pad + ",\"d\":[]}"}) {
    const JsonDocument doc = readDocument(text);
    Pieces sink;
    const std::optional<std::string> whole = wrapped(doc);
    ASSERT_TRUE(whole.has_value()) << text.substr(0, 80);
    EXPECT_EQ(wrapped(doc, &sink, 1024), whole);
  }
}

TEST(WriteInPieces, ARefusedPieceFailsTheWriteAndStopsThePieces) {
  const JsonDocument doc = readDocument(piecedDocuments().front());
  Pieces sink;
  sink.accept = false;
  JsonWriter w(sink, 1024);
  w.beginObject();
  w.key("event");
  w.document(doc);
  EXPECT_TRUE(w.sinkRefused());
  EXPECT_EQ(std::move(w).finish(), std::nullopt);
  EXPECT_EQ(sink.pieces.size(), 1u);
}

// Small objects whose members are all written as they stand (or are numbers, or such objects) are
// written by copying each member's text in sorted order, every other object by sorting its
// members one by one. Objects made of
// members whose written forms are known, in any order, with and without white space, duplicate
// names and nested values, come out the same whichever way they are written, whole or in pieces.
TEST(WriteMembers, SmallObjectsOfEveryMakeComeOutSorted) {
  struct Part {
    std::string source;
    std::string written;
  };
  struct Name {
    std::string source;
    std::string written;
    std::string decoded;  // the bytes that set its order
  };
  // Names, then values, that need no escape and are written as they stand come first in their
  // table: some objects are made of those alone.
  constexpr std::size_t kPlainNames = 9;
  const std::vector<Name> names = {
      {R"("a")", R"("a")", "a"},
      {R"("b")", R"("b")", "b"},
      {R"("ab")", R"("ab")", "ab"},
      {R"("")", R"("")", ""},
      {R"("path")", R"("path")", "path"},
      {R"("abcdefgh")", R"("abcdefgh")", "abcdefgh"},  // three names that begin alike
      {R"("abcdefghi")", R"("abcdefghi")", "abcdefghi"},
      {R"("abcdefghj")", R"("abcdefghj")", "abcdefghj"},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\"", "\xC3\xA9"},
      {R"("\u0041")", R"("A")", "A"},
      {R"("<")", R"("\u003c")", "<"},
  };
  constexpr std::size_t kPlainValues = 19;
  const std::vector<Part> values = {
      {"1", "1"},
      {"-2.5", "-2.5"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.30000000000000005", "0.30000000000000004"},
      {R"("x")", R"("x")"},
      {R"("")", R"("")"},
      {"\"" + std::string(300, 'p') + "\"", "\"" + std::string(300, 'p') + "\""},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[]", "[]"},
      {R"([1,"s",true,null])", R"([1,"s",true,null])"},
      {R"({"z":1,"y":[2]})", R"({"y":[2],"z":1})"},
      {R"({"z":1e2,"y":[]})", R"({"y":[],"z":100})"},
      {R"({"y":1,"y":2.0})", R"({"y":2})"},
      {R"({"abcdefgh":1,"abcdefgh":2.0})", R"({"abcdefgh":2})"},
      {R"({"z":{"y":0.50}})", R"({"z":{"y":0.5}})"},
      {R"("<b>")", R"("\u003cb\u003e")"},
      {R"("\n\/")", R"("\n/")"},
      {"[1.0]", "[1]"},
      {"[ 1 ]", "[1]"},
      {"[[1]]", "[[1]]"},
      {"[{}]", "[{}]"},
      {"{}", "{}"},
      {R"({"z":1e2,"y":"<"})", R"({"y":"\u003c","z":100})"},
      {R"({ "y":1})", R"({"y":1})"},
  };
  std::mt19937 random(5);
  std::string rows;
  std::string writtenRows;
  for (int shape = 0; shape < 600; ++shape) {
    const bool plain = shape % 2 == 0;
    std::vector<std::size_t> shapeNames(1 + random() % 20);
    for (std::size_t& name : shapeNames) name = random() % (plain ? kPlainNames : names.size());
    // The same names several times in a row, in orders alike and not, as rows of a result come.
    for (int row = 0; row < 3; ++row) {
      if (random() % 2) std::shuffle(shapeNames.begin(), shapeNames.end(), random);
      std::string text = "{";
      std::vector<std::pair<std::string, std::string>> kept;  // decoded name, written member
      for (std::size_t name : shapeNames) {
        const Part& value = values[random() % (plain ? kPlainValues : values.size())];
        if (text.size() > 1) text += plain || random() % 16 ? "," : " ,\n";
        text += names[name].source + (plain || random() % 16 ? ":" : "\t: ") + value.source;
        std::erase_if(kept,
                      [&](const auto& member) { return member.first == names[name].decoded; });
        kept.emplace_back(names[name].decoded, names[name].written + ":" + value.written);
      }
      text += "}";
      std::sort(kept.begin(), kept.end());
      std::string written = "{";
      for (const auto& member : kept) written += (written.size() > 1 ? "," : "") + member.second;
      written += "}";
      ASSERT_EQ(reencode(text), written) << text;
      rows += (rows.empty() ? "" : ",") + text;
      writtenRows += (writtenRows.empty() ? "" : ",") + written;
    }
  }
  const JsonDocument doc = readDocument("{\"rows\":[" + rows + "],\"a\":{\"b\":[" + rows + "]}}");
  const std::string expected = "{\"event\":{\"a\":{\"b\":[" + writtenRows + "]},\"rows\":[" +
                               writtenRows + "]},\"op\":\"capture\"}";
  EXPECT_EQ(wrapped(doc), expected);
  for (std::size_t pieceBytes : {256, 300, 4093}) {
    Pieces sink;
    EXPECT_EQ(wrapped(doc, &sink, pieceBytes), expected) << pieceBytes;
  }
}

}  // namespace
}  // namespace korvane
