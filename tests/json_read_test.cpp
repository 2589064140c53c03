// Reading JSON text into a document: grammar, top-level kinds, strings, numbers, duplicates and
// nesting depth.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json.h"
#include "json_test_support.h"
#include "json_view.h"

namespace korvane {
namespace {

using testing::nested;

// Pins down what readJsonObject returns and what it leaves in its optional document. Table-driven
// suites feed it JSON text: Grammar compares error codes, while StringDecoding goes through
// decoded() to compare the bytes of a string member. Plain tests then cover cases that need
// several steps, such as reading twice into one target, walking a nested tree or measuring
// storage. A read can report OutOfRange and still fill the target, and can report None for a
// top-level null without filling it, so the tests check the error and the target separately.
struct ReadCase {
  std::string text;
  JsonError error;
  std::string_view caseText() const { return text; }
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as ReadCase.
void PrintTo(const ReadCase& c, std::ostream* out) {
  testing::printText(c.text, out);
}

// For tests that care about the error code alone. The document starts empty and is dropped on
// return, so nothing carries over between calls.
JsonError readError(const std::string& text) {
  std::optional<JsonDocument> doc;
  return readJsonObject(text, doc);
}

// Holds no state; it ties the parameter type to the suite name that both instantiations below
// refer to.
class Grammar : public ::testing::TestWithParam<ReadCase> {};

// Runs once per table row and derives from the row whether the target must be filled, so a row
// needs no separate field for that.
TEST_P(Grammar, ReportsTheExpectedError) {
  const ReadCase& c = GetParam();
  std::optional<JsonDocument> doc;
  EXPECT_EQ(readJsonObject(c.text, doc), c.error) << c.text;
  // Only an object ever fills the target.
  bool filled = c.error == JsonError::None || c.error == JsonError::OutOfRange;
  // The first character after JSON whitespace separates an object from a top-level null, which
  // also yields None but fills nothing. The npos test comes before the indexing, so text made up
  // of whitespace is never indexed out of range.
  EXPECT_EQ(doc.has_value(), filled && c.text.find_first_not_of(" \t\r\n") != std::string::npos &&
                                 c.text[c.text.find_first_not_of(" \t\r\n")] == '{')
      << c.text;
}

// None covers objects and a top-level null; other well-formed top-level values give WrongKind, not
// Syntax. Overflow and underflow differ: 1e400 is OutOfRange even when nested, while 1e-400 reads
// without error.
INSTANTIATE_TEST_SUITE_P(
    WellFormed, Grammar,
    ::testing::Values(
        ReadCase{"{}", JsonError::None}, ReadCase{" \t\r\n{ } \t\r\n", JsonError::None},
        ReadCase{R"({"a":[1,-2.5e+3,0.5E-2,true,false,null,"s",{},[]]})", JsonError::None},
        ReadCase{R"({ "a" : [ 1 , { "b" : "c" } ] , "d" : { } })", JsonError::None},
        ReadCase{R"({"\u00e9\uD83D\ude00":"\/\b\f\n\r\t\"\\"})", JsonError::None},
        ReadCase{"null", JsonError::None}, ReadCase{" null\n", JsonError::None},
        ReadCase{"[]", JsonError::WrongKind}, ReadCase{"\"s\"", JsonError::WrongKind},
        ReadCase{"1", JsonError::WrongKind}, ReadCase{"-0.5e3", JsonError::WrongKind},
        ReadCase{"true", JsonError::WrongKind}, ReadCase{"false", JsonError::WrongKind},
        ReadCase{"[1e400]", JsonError::WrongKind},  // the kind decides before the range
        ReadCase{R"({"a":1e400})", JsonError::OutOfRange},
        ReadCase{R"({"a":[{"b":-1E+400}]})", JsonError::OutOfRange},
        ReadCase{R"({"a":1e-400})", JsonError::None}),
    testing::NameByText());

// Form feed, vertical tab and NUL are not JSON whitespace, so they are errors even outside a
// value. The NUL after {} is built with an explicit length of 3, because construction from a plain
// literal would stop at the NUL and test a valid {} instead.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Grammar,
    ::testing::Values(
        ReadCase{"", JsonError::Syntax}, ReadCase{" \n\t\r", JsonError::Syntax},
        ReadCase{"\xEF\xBB\xBF{}", JsonError::Syntax},  // byte-order mark
        ReadCase{"{}{}", JsonError::Syntax}, ReadCase{"{} x", JsonError::Syntax},
        ReadCase{"null null", JsonError::Syntax}, ReadCase{"{\f}", JsonError::Syntax},
        ReadCase{"{}\v", JsonError::Syntax}, ReadCase{std::string("{}\0", 3), JsonError::Syntax},
        ReadCase{R"({"a":1,})", JsonError::Syntax}, ReadCase{"[1,]", JsonError::Syntax},
        ReadCase{"{,}", JsonError::Syntax}, ReadCase{R"({"a"})", JsonError::Syntax},
        ReadCase{R"({"a":})", JsonError::Syntax}, ReadCase{R"({"a" 1})", JsonError::Syntax},
        ReadCase{R"({"a":1 "b":2})", JsonError::Syntax}, ReadCase{"{a:1}", JsonError::Syntax},
        ReadCase{"{'a':1}", JsonError::Syntax}, ReadCase{R"({"a":'b'})", JsonError::Syntax},
        ReadCase{"{/*c*/}", JsonError::Syntax}, ReadCase{"{} // c", JsonError::Syntax},
        ReadCase{R"({"a":1])", JsonError::Syntax}, ReadCase{"[1}", JsonError::Syntax},
        ReadCase{"{", JsonError::Syntax}, ReadCase{R"({"a":[1)", JsonError::Syntax},
        ReadCase{R"({"a":"b)", JsonError::Syntax}, ReadCase{"}", JsonError::Syntax},
        ReadCase{"nul", JsonError::Syntax}, ReadCase{"True", JsonError::Syntax},
        ReadCase{R"({"a":tru})", JsonError::Syntax}, ReadCase{R"({"a":nulll})", JsonError::Syntax},
        ReadCase{R"({"a":NaN})", JsonError::Syntax},
        ReadCase{R"({"a":Infinity})", JsonError::Syntax},
        ReadCase{R"({"a":+1})", JsonError::Syntax}, ReadCase{R"({"a":01})", JsonError::Syntax},
        ReadCase{R"({"a":-01})", JsonError::Syntax}, ReadCase{R"({"a":1.})", JsonError::Syntax},
        ReadCase{R"({"a":.5})", JsonError::Syntax}, ReadCase{R"({"a":1e})", JsonError::Syntax},
        ReadCase{R"({"a":1e+})", JsonError::Syntax}, ReadCase{R"({"a":-})", JsonError::Syntax},
        ReadCase{R"({"a":0x1})", JsonError::Syntax}, ReadCase{R"({"a":1.5.2})", JsonError::Syntax},
        ReadCase{R"({"a":"\x"})", JsonError::Syntax},
        ReadCase{R"({"a":"\U0041"})", JsonError::Syntax},
        ReadCase{R"({"a":"\u12"})", JsonError::Syntax},
        ReadCase{R"({"a":"\u12G4"})", JsonError::Syntax},
        ReadCase{R"({"a":"\'"})", JsonError::Syntax}, ReadCase{"{\"a\":\"\t\"}", JsonError::Syntax},
        ReadCase{"{\"a\":\"\n\"}", JsonError::Syntax},
        ReadCase{std::string("{\"a\":\"\0\"}", 8), JsonError::Syntax},
        ReadCase{"{\"a\x1f\":1}", JsonError::Syntax}, ReadCase{R"({"a":"\)", JsonError::Syntax},
        ReadCase{R"({"a":"\u)", JsonError::Syntax}, ReadCase{R"({"a":"\u00)", JsonError::Syntax}),
    testing::NameByText());

// One target goes through four reads. After the first, none may change it: not the syntax error,
// not null although it returns None, and not the array. A caller therefore cannot take None as
// proof that the target holds the text just read.
TEST(ReadTarget, SyntaxErrorLeavesAFilledTargetAsItWas) {
  std::optional<JsonDocument> doc;
  ASSERT_EQ(readJsonObject(R"({"kept":true})", doc), JsonError::None);
  // The text breaks off after a complete member, so this catches a reader that stores members into
  // the target before it has reached the end.
  EXPECT_EQ(readJsonObject(R"({"new":1,)", doc), JsonError::Syntax);
  EXPECT_EQ(readJsonObject("null", doc), JsonError::None);
  EXPECT_EQ(readJsonObject("[1]", doc), JsonError::WrongKind);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->root().find("kept").has_value());
  EXPECT_EQ(doc->root().find("kept")->kind(), JsonKind::True);
}

// An empty object fills the target with a root that has no members, which keeps it distinct from
// null, where the target is left alone.
TEST(ReadTarget, EmptyObjectIsPresentAndEmpty) {
  std::optional<JsonDocument> doc;
  ASSERT_EQ(readJsonObject(" {} ", doc), JsonError::None);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().kind(), JsonKind::Object);
  EXPECT_TRUE(doc->root().members().empty());
}

// The decoded value of the string member "s" of `{"s":<literal>}`.
std::string decoded(const std::string& literal) {
  // The literal is spliced between the quotes unescaped, so callers pass JSON escapes or raw bytes
  // exactly as they would stand in the text.
  std::optional<JsonDocument> doc;
  JsonError error = readJsonObject("{\"s\":\"" + literal + "\"}", doc);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The check below then keeps an empty optional from being dereferenced.
  EXPECT_EQ(error, JsonError::None) << literal;
  if (!doc) return "<absent>";
  return doc->root().find("s")->string();
}

// U+FFFD in UTF-8, three bytes long. The tables below count replacements by how often it is
// repeated.
const std::string kFffd = "\xEF\xBF\xBD";

// The literal is the string body as it stands between the quotes in JSON; decoded holds the
// expected UTF-8 bytes, which may include NUL.
struct StringCase {
  std::string literal;
  std::string decoded;
  std::string_view caseText() const { return literal; }
};

void PrintTo(const StringCase& c, std::ostream* out) {
  testing::printText(c.literal, out);
}

class StringDecoding : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringDecoding, Decodes) {
  EXPECT_EQ(decoded(GetParam().literal), GetParam().decoded) << GetParam().literal;
}

// A surrogate pair combines as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00). The pair DBFF
// DFFF gives 0x10FFFF and D800 DC00 gives 0x10000, the two ends of the range. The NUL case needs
// std::string(1, '\0'), as an ordinary literal would convert to an empty string.
INSTANTIATE_TEST_SUITE_P(Escapes, StringDecoding,
                         ::testing::Values(StringCase{R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
                                           StringCase{R"(\u0041\u00e9\u00E9\u20AC)",
                                                      "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
                                           StringCase{R"(\u0000)", std::string(1, '\0')},
                                           StringCase{R"(\u001F\u007f)", "\x1F\x7F"},
                                           StringCase{R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
                                           StringCase{R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
                                           StringCase{R"(\uD800\uDC00)", "\xF0\x90\x80\x80"}),
                         testing::NameByText());

// A high surrogate that finds no partner costs one U+FFFD and consumes nothing after it: in D800
// D800 DC00 the second high still pairs with the low. In the last row the low half is raw bytes,
// not an escape, so it does not pair; one replacement for the escape and three for the bytes make
// four.
INSTANTIATE_TEST_SUITE_P(
    BrokenSurrogates, StringDecoding,
    ::testing::Values(StringCase{R"(\ud800)", kFffd},                // high at the end
                      StringCase{R"(\ud800x)", kFffd + "x"},         // high, then a character
                      StringCase{R"(\udc00)", kFffd},                // low alone
                      StringCase{R"(\udc00\ud800)", kFffd + kFffd},  // reversed pair
                      StringCase{R"(\ud800\ud800)", kFffd + kFffd},  // two highs
                      StringCase{R"(\ud800\ud800\udc00)", kFffd + "\xF0\x90\x80\x80"},
                      StringCase{R"(\ud800\n)", kFffd + "\n"},     // high, then another escape
                      StringCase{R"(\ud800\u0041)", kFffd + "A"},  // high, then a non-surrogate
                      StringCase{"\\ud800\xED\xB0\x80", kFffd + kFffd + kFffd + kFffd}),
    testing::NameByText());

// Each byte that is not part of a well-formed sequence is one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Utf8, StringDecoding,
    ::testing::Values(
        StringCase{"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                   "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        StringCase{"\xC3", kFffd},  // truncated two-byte
        StringCase{"\xC3x", kFffd + "x"},
        StringCase{"\xE2\x82", kFffd + kFffd},              // truncated three-byte
        StringCase{"\xF0\x9F\x98", kFffd + kFffd + kFffd},  // truncated four-byte
        StringCase{"\xC0\x80", kFffd + kFffd},              // overlong NUL
        StringCase{"\xC1\xBF", kFffd + kFffd},              // overlong two-byte
        StringCase{"\xE0\x80\x80", kFffd + kFffd + kFffd},  // overlong three-byte
        StringCase{"\xE0\x9F\xBF", kFffd + kFffd + kFffd},
        StringCase{"\xF0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},  // overlong four-byte
        StringCase{"\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
        StringCase{"\xED\xA0\x80", kFffd + kFffd + kFffd},  // encoded surrogate
        StringCase{"\xED\xBF\xBF", kFffd + kFffd + kFffd},
        StringCase{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        StringCase{"\xF5\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
        StringCase{"\xF8\xFC\xFE\xFF", kFffd + kFffd + kFffd + kFffd},
        StringCase{"\x80\xBF", kFffd + kFffd},  // stray continuation bytes
        StringCase{"a\xFF"
                   "b\xC3\xA9",
                   "a" + kFffd + "b\xC3\xA9"},
        // A long plain run with a bad byte past the first eight: the word-at-a-time scan.
        StringCase{"0123456789abcdef\xFF"
                   "0123456789",
                   "0123456789abcdef" + kFffd + "0123456789"}),
    testing::NameByText());

// The stored value is checked along with the error, because an overflowing number is kept as a
// signed infinity and not dropped.
TEST(ReadNumbers, NearestDoubleWithOverflowStoredAsInfinity) {
  struct NumberCase {
    std::string text;
    double value;
    JsonError error;
  };
  // The first row is 2^53 + 1, halfway between two doubles, and goes down to the even one; the
  // second is 2^53 + 3 and goes up, so truncation would fail it. An exponent too large for 64 bits
  // must not decide alone, since with a zero mantissa the value is 0. Nor must 400 leading zeros:
  // 10^-401 times 10^400 is 0.1.
  const NumberCase cases[] = {
      {"9007199254740993", 9007199254740992.0, JsonError::None},  // tie to even
      {"9007199254740995", 9007199254740996.0, JsonError::None},
      {"5e-324", 4.9406564584124654e-324, JsonError::None},
      {"2.4703282292062327e-324", 0.0, JsonError::None},  // just below half the least double
      {"2.4703282292062328e-324", 4.9406564584124654e-324, JsonError::None},
      {"1.7976931348623157e308", 1.7976931348623157e308, JsonError::None},
      {"1.7976931348623159e308", INFINITY, JsonError::OutOfRange},
      {"1e400", INFINITY, JsonError::OutOfRange},
      {"-1e400", -INFINITY, JsonError::OutOfRange},
      {"1" + std::string(400, '0'), INFINITY, JsonError::OutOfRange},
      {"1e99999999999999999999", INFINITY, JsonError::OutOfRange},
      {"0e99999999999999999999", 0.0, JsonError::None},
      {"0." + std::string(400, '0') + "1e400", 0.1, JsonError::None},
      {"1e-400", 0.0, JsonError::None},
  };
  for (const NumberCase& c : cases) {
    std::optional<JsonDocument> doc;
    EXPECT_EQ(readJsonObject("{\"n\":" + c.text + "}", doc), c.error) << c.text;
    // Holds for the OutOfRange rows too. It is fatal because the next line dereferences the
    // document.
    ASSERT_TRUE(doc.has_value()) << c.text;
    // Exact comparison, without tolerance, as the point is the nearest double. It cannot tell -0.0
    // from 0.0, which is why the next test looks at the sign bit.
    EXPECT_EQ(doc->root().find("n")->number(), c.value) << c.text;
  }
}

// A negative number too small for a double becomes -0.0, the same as a literal -0.
TEST(ReadNumbers, UnderflowKeepsTheSign) {
  std::optional<JsonDocument> doc;
  ASSERT_EQ(readJsonObject(R"({"p":1e-400,"n":-1e-400,"z":-0})", doc), JsonError::None);
  EXPECT_FALSE(std::signbit(doc->root().find("p")->number()));
  EXPECT_TRUE(std::signbit(doc->root().find("n")->number()));
  EXPECT_TRUE(std::signbit(doc->root().find("z")->number()));
}

TEST(ReadNumbers, OverflowDeepInsideIsStillStored) {
  // The overflowing number sits inside 500 arrays, so both its error and its value have to make
  // their way out of deep nesting.
  std::string text = "{\"a\":" + nested(500, "[", "-1e400", "]") + "}";
  std::optional<JsonDocument> doc;
  ASSERT_EQ(readJsonObject(text, doc), JsonError::OutOfRange);
  ASSERT_TRUE(doc.has_value());
  JsonView v = *doc->root().find("a");
  // Steps through one array per round; at(0) throws if a level turns out to be empty. After 500
  // rounds the view stands on the number.
  for (int i = 0; i < 500; ++i) v = v.elements().at(0);
  EXPECT_EQ(v.number(), -INFINITY);
}

// The two objects under "a" are not merged: x and y vanish and z alone remains.
TEST(ReadMembers, LaterDuplicateReplacesTheEarlierValueWhole) {
  std::optional<JsonDocument> doc;
  ASSERT_EQ(readJsonObject(R"({"a":{"x":1,"y":2},"b":0,"a":{"z":3}})", doc), JsonError::None);
  std::optional<JsonView> a = doc->root().find("a");
  ASSERT_TRUE(a.has_value());
  std::vector<JsonView::Member> members = a->members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "z");
}

TEST(ReadMembers, NamesCompareDecoded) {
  // Escaped, raw and repaired spellings of one name are one name.
  std::optional<JsonDocument> doc;
  // Two pairs of spellings share one text, and in both the later value wins: 2 for é and 4 for a.
  ASSERT_EQ(readJsonObject(R"({"\u00e9":1,"é":2,"\u0061":3,"a":4})", doc), JsonError::None);
  EXPECT_EQ(doc->root().find("\xC3\xA9")->number(), 2);
  EXPECT_EQ(doc->root().find("a")->number(), 4);
  // Reads into the target that is already filled and replaces it. The bytes FF and FE are both
  // invalid and both decode to U+FFFD, so the two names collide and the value 2 remains.
  ASSERT_EQ(readJsonObject("{\"\xFF\":1,\"\xFE\":2}", doc), JsonError::None);
  EXPECT_EQ(doc->root().members().at(0).name, kFffd);
  EXPECT_EQ(doc->root().find(kFffd)->number(), 2);
}

TEST(ReadDepth, TenThousandLevelsReadAndTenThousandAndOneDoNot) {
  // Deduction turns the literals into const char pointers, so both pairs have the same type
  // although their strings differ in length, and the braced list compiles. Arrays and objects must
  // share one depth limit.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    // The enclosing object counts as a level: 1 + 9999 makes 10000. The scalar in the middle adds
    // none.
    std::string deepest = "{\"k\":" + nested(9999, open, "1", close) + "}";
    EXPECT_EQ(readError(deepest), JsonError::None) << open;
    std::string tooDeep = "{\"k\":" + nested(10000, open, "1", close) + "}";
    EXPECT_EQ(readError(tooDeep), JsonError::Syntax) << open;
  }
  // Without an enclosing object the depth is the count itself. At 10001 the limit wins over the
  // top-level kind; at 10000 the text is well-formed and the array is merely the wrong kind.
  EXPECT_EQ(readError(nested(10001, "[", "", "]")), JsonError::Syntax);
  EXPECT_EQ(readError(nested(10000, "[", "", "]")), JsonError::WrongKind);
}

TEST(ReadDepth, UnclosedDeepNestingIsASyntaxError) {
  EXPECT_EQ(readError(std::string(200000, '[')), JsonError::Syntax);
  // This nesting stays within the limit, at 9001 levels with the object, so the error has to come
  // from the one missing bracket.
  EXPECT_EQ(readError("{\"a\":" + std::string(9000, '[') + std::string(8999, ']') + "}"),
            JsonError::Syntax);
}

// Guards the memory cost: a string of one mebibyte must not enlarge the tree.
TEST(ReadDocument, TreeHoldsOneWordPerValueAndNoStringCopies) {
  std::string big(1 << 20, 'x');
  std::optional<JsonDocument> doc;
  // Besides the long string, the text has 6 bytes before it and 14 after it, which gives the 20
  // added in the last check.
  ASSERT_EQ(readJsonObject("{\"s\":\"" + big + "\",\"t\":[1,2,3]}", doc), JsonError::None);
  // root (2 words), s, t (2 words), three elements
  EXPECT_EQ(doc->treeBytes(), 8u * 8u);
  EXPECT_EQ(doc->textBytes(), big.size() + 20);
}

}  // namespace
}  // namespace korvane
