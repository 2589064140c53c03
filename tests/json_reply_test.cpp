// Reading the daemon's reply into the reply record.
#include <gtest/gtest.h>

#include <string>

#include "json.h"
#include "json_test_support.h"

namespace korvane {
namespace {

// Checks how readReplyRecord turns the text of a reply into the Decision and Reason fields of a
// ReplyRecord. Three tables cover the matching of member names, the handling of values and the top
// level of the text; all run through one parameterised test that compares the error and both
// fields. Errors differ in what they leave behind: a syntax error fills nothing, while a wrong
// kind or an out-of-range number in an object still lets the good fields through. A last test
// reuses one record across calls to show what stays unchanged.
struct ReplyCase {
  std::string text;
  JsonError error;
  std::string decision;
  std::string reason;
  std::string_view caseText() const { return text; }
};

// Has to share a namespace with ReplyCase, as GoogleTest looks it up by argument type.
void PrintTo(const ReplyCase& c, std::ostream* out) {
  testing::printText(c.text, out);
}

class Reply : public ::testing::TestWithParam<ReplyCase> {};

// Both fields are compared whatever the error is, because a failed read may still have filled one.
// The record starts out fresh, so an empty expected field does not show whether it was left alone
// or set to an empty string.
TEST_P(Reply, FillsTheRecord) {
  const ReplyCase& c = GetParam();
  ReplyRecord record;
  EXPECT_EQ(readReplyRecord(c.text, record), c.error) << c.text;
  EXPECT_EQ(record.Decision, c.decision) << c.text;
  EXPECT_EQ(record.Reason, c.reason) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Names, Reply,
    ::testing::Values(
        ReplyCase{"{\"decision\":\"deny\",\"reason\":\"r\"}\n", JsonError::None, "deny", "r"},
        ReplyCase{R"({"DECISION":"a","Reason":"b"})", JsonError::None, "a", "b"},
        ReplyCase{R"({"DeCiSiOn":"a","REASON":"b"})", JsonError::None, "a", "b"},
        ReplyCase{R"({"D\u0045cision":"a","r\u0065ason":"b"})", JsonError::None, "a", "b"},
        // U+017F LATIN SMALL LETTER LONG S folds to "s".
        ReplyCase{"{\"deci\xC5\xBFion\":\"a\",\"rea\xC5\xBFon\":\"b\"}", JsonError::None, "a", "b"},
        ReplyCase{R"({"deci\u017Fion":"a","rea\u017fon":"b"})", JsonError::None, "a", "b"},
        // Nothing else folds onto these letters; hyphens and underscores count.
        ReplyCase{"{\"decisio\xC3\xB1\":\"a\",\"\xC4\xB0reason\":\"b\"}", JsonError::None, "", ""},
        ReplyCase{"{\"decision\xC5\xBF\":\"a\",\"reaso\":\"b\"}", JsonError::None, "", ""},
        ReplyCase{R"({"deci-sion":"a","re_ason":"b","decision_":"c"," reason":"d"})",
                  JsonError::None, "", ""},
        ReplyCase{R"({"decisionx":"a","reasons":"b","Decision\u0000":"c"})", JsonError::None, "",
                  ""},
        ReplyCase{R"({"other":1,"decision":"allow","more":{"decision":"deny"}})", JsonError::None,
                  "allow", ""}),
    testing::NameByText());

// The last string wins, even across spellings that differ in case, but a later null does not erase
// an earlier string. A decision of 1e400 is both a wrong kind and out of range, and WrongKind is
// what gets reported; under an unrelated name the same number gives OutOfRange.
INSTANTIATE_TEST_SUITE_P(
    Values, Reply,
    ::testing::Values(
        ReplyCase{R"({"decision":"a","decision":"b"})", JsonError::None, "b", ""},
        ReplyCase{R"({"decision":"a","DECISION":"b"})", JsonError::None, "b", ""},
        ReplyCase{R"({"decision":"a","decision":null})", JsonError::None, "a", ""},
        ReplyCase{R"({"decision":null,"reason":null})", JsonError::None, "", ""},
        ReplyCase{R"({"decision":"a\u003c\n\ud800\"","reason":"\u00e9"})", JsonError::None,
                  "a<\n\xEF\xBF\xBD\"", "\xC3\xA9"},
        ReplyCase{"{\"decision\":\"\xFF\"}", JsonError::None, "\xEF\xBF\xBD", ""},
        ReplyCase{R"({"decision":"","reason":"r"})", JsonError::None, "", "r"},
        // Another kind is an error, reported after the whole object: the other field is filled.
        ReplyCase{R"({"reason":1,"decision":"deny"})", JsonError::WrongKind, "deny", ""},
        ReplyCase{R"({"decision":"deny","reason":true})", JsonError::WrongKind, "deny", ""},
        ReplyCase{R"({"decision":{},"reason":"r"})", JsonError::WrongKind, "", "r"},
        ReplyCase{R"({"decision":["x"],"reason":"r"})", JsonError::WrongKind, "", "r"},
        ReplyCase{R"({"decision":1e400,"reason":"r"})", JsonError::WrongKind, "", "r"},
        ReplyCase{R"({"decision":"d","x":1e400})", JsonError::OutOfRange, "d", ""}),
    testing::NameByText());

// A top-level null counts as a successful read of nothing, unlike empty text, which is a syntax
// error. In the all-or-nothing rows both members are complete before the text goes wrong, so a
// reader that filled fields as it went would fail them.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, Reply,
    ::testing::Values(
        ReplyCase{"null", JsonError::None, "", ""}, ReplyCase{" null \n", JsonError::None, "", ""},
        ReplyCase{"{}", JsonError::None, "", ""},
        ReplyCase{"[\"allow\"]", JsonError::WrongKind, "", ""},
        ReplyCase{"\"allow\"", JsonError::WrongKind, "", ""},
        ReplyCase{"1", JsonError::WrongKind, "", ""},
        ReplyCase{"true", JsonError::WrongKind, "", ""}, ReplyCase{"", JsonError::Syntax, "", ""},
        ReplyCase{"\n", JsonError::Syntax, "", ""},
        // All or nothing: a syntax error anywhere fills nothing.
        ReplyCase{R"({"decision":"deny","reason":"r"} {})", JsonError::Syntax, "", ""},
        ReplyCase{R"({"decision":"deny","reason":"r",})", JsonError::Syntax, "", ""},
        ReplyCase{R"({"decision":"deny","reason":"r")", JsonError::Syntax, "", ""},
        ReplyCase{"{\"decision\":\"deny\"}\n\n", JsonError::None, "deny", ""}),
    testing::NameByText());

// A plain TEST can share the name because the parameterised suites run as Names/Reply,
// Values/Reply and TopLevel/Reply.
TEST(Reply, NullAndSyntaxErrorsLeaveEarlierFieldsUnchanged) {
  // Starting from non-empty fields makes "left unchanged" distinguishable from "cleared", which
  // the tables above cannot show.
  ReplyRecord record{"before", "kept"};
  EXPECT_EQ(readReplyRecord("null", record), JsonError::None);
  EXPECT_EQ(readReplyRecord(R"({"decision":"x",)", record), JsonError::Syntax);
  // Covers two ways to leave a field alone in one read: reason is null and decision is absent.
  EXPECT_EQ(readReplyRecord(R"({"reason":null})", record), JsonError::None);
  EXPECT_EQ(record.Decision, "before");
  EXPECT_EQ(record.Reason, "kept");
}

}  // namespace
}  // namespace korvane
