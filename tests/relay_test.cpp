// The hook relay end to end: the real binary, a fake daemon on a temporary HOME, and a fake
// interpreter standing in for the daemon module.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel.h"
#include "decision.h"
#include "support/exec_target.h"
#include "support/fake_listener.h"
#include "support/korvane_process.h"
#include "support/scratch_dir.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFailOpen =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fail-open"}})";
// Guards the literal against accidental edits; the 121 bytes do not include the line feed that
// korvane prints after it.
static_assert(kFailOpen.size() == 121);

// The permission answer for values already in their escaped JSON form.
std::string answer(std::string_view decision, std::string_view reason) {
  return std::string(
             R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")") +
         std::string(decision) + R"(","permissionDecisionReason":")" + std::string(reason) +
         "\"}}\n";
}

std::string readFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY);
  // A missing file reads as empty, so a log that was not created counts as no starts and no
  // requests.
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

std::vector<std::string> linesStartingWith(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line feed still counts. The returned lines do not include theirs.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Comparing this with a logged time only makes sense if the log's times come from the same clock.
long long nanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Gives each test its own HOME with a socket path and a log. A test either puts a FakeListener on
// the socket to play a running daemon, or leaves it empty so that korvane has to start one.
// KORVANE_PYTHON names the fake daemon, whose start and request lines in the log are how tests see
// what was started and what it was sent.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scratch_.path();
    ASSERT_EQ(mkdir((home_ + "/.korvane").c_str(), 0700), 0);
    socket_ = home_ + "/.korvane/daemon.sock";
    log_ = home_ + "/fake.log";
  }

  void TearDown() override {
    // "start " is 6 characters long, so searching from 6 finds the blank after the first field,
    // and the pid follows it. In "start 700 41 -m" that blank is at 9, and stol reads 41 and stops
    // at the next blank.
    for (const auto& start : starts()) {
      // A fake daemon that is still waiting must not outlive its test.
      const pid_t pid = static_cast<pid_t>(std::stol(start.substr(start.find(' ', 6) + 1)));
      kill(pid, SIGKILL);
    }
  }

  RunOptions hook(std::string op, std::string input, std::vector<std::string> extraEnv = {}) {
    RunOptions options;
    options.args = {std::move(op)};
    options.input = std::move(input);
    options.env = {"HOME=" + home_, "PATH=/usr/bin:/bin",
                   std::string("KORVANE_PYTHON=") + FAKE_DAEMON, "FAKE_DAEMON_LOG=" + log_};
    // Extra entries come last, after the standard ones.
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    return options;
  }

  // A check against a daemon served by `handler` fails open after one exchange, with korvane's
  // address space bounded to `addressSpace` bytes (0: unbounded).
  void expectFailOpenAgainst(FakeListener::Handler handler, std::size_t addressSpace) {
    // Set up before korvane runs, so that the first exchange already finds a daemon.
    FakeListener daemon(socket_, std::move(handler));
    RunOptions options = hook("check", "{}");
    options.addressSpace = addressSpace;
    const RunResult run = runKorvane(options);
    EXPECT_TRUE(exitedWith(run.status, 0)) << run.status;
    EXPECT_EQ(run.out, std::string(kFailOpen) + "\n");
    EXPECT_EQ(run.err, "");
    // One connection and no start set this apart from a daemon that closes without replying, where
    // korvane starts another and tries again.
    EXPECT_EQ(daemon.connections(), 1) << "a reply, however long, is not retried";
    EXPECT_TRUE(starts().empty());
  }

  // Reads the log anew on each call, so the result reflects the moment of asking.
  std::vector<std::string> starts() { return linesStartingWith(readFile(log_), "start "); }
  std::vector<std::string> fakeRequests() { return linesStartingWith(readFile(log_), "request "); }

  // A listener that records each request line and answers it with `reply` (written raw).
  std::unique_ptr<FakeListener> answering(std::string reply) {
    // The reply is captured by copy because the handler outlives this call. The connection index
    // is ignored, so each connection gets the same answer. The fixture is captured by pointer and
    // must outlive the listener.
    return std::make_unique<FakeListener>(socket_, [this, reply](int fd, int) {
      record(readLine(fd));
      writeAll(fd, reply);
    });
  }

  // The lock here and in requests() lets a handler add lines while the test body reads them.
  // requests() returns a copy, so the caller needs no lock afterwards.
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(line));
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  ScratchDir scratch_;
  std::string home_, socket_, log_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(RelayTest, AnsweredFirstExchangeMakesOneConnectionAndStartsNothing) {
  auto daemon = answering("{\"decision\":\"deny\",\"reason\":\"no\"}\n");
  const RunResult run = runKorvane(hook("check", R"({"tool_name":"Bash"})"));
  EXPECT_TRUE(exitedWith(run.status, 0));
  EXPECT_EQ(run.out, answer("deny", "no"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(daemon->connections(), 1);
  // The hook's input becomes the event member of a one-line envelope, with the operation beside
  // it.
  EXPECT_EQ(requests(),
            std::vector<std::string>{"{\"event\":{\"tool_name\":\"Bash\"},\"op\":\"check\"}\n"});
  EXPECT_TRUE(starts().empty());
}

TEST_F(RelayTest, CaptureAndEndPrintNothing) {
  // One listener serves both operations. Its reply is not a JSON answer, which must not matter to
  // operations that print nothing.
  auto daemon = answering("ok\n");
  for (std::string op : {"capture", "end"}) {
    const RunResult run = runKorvane(hook(op, "{}"));
    EXPECT_TRUE(exitedWith(run.status, 0)) << op;
    EXPECT_EQ(run.out, "") << op;
    EXPECT_EQ(run.err, "") << op;
  }
  EXPECT_EQ(requests(), (std::vector<std::string>{"{\"event\":{},\"op\":\"capture\"}\n",
                                                  "{\"event\":{},\"op\":\"end\"}\n"}));
  EXPECT_TRUE(starts().empty());
}

TEST_F(RelayTest, NoDaemonStartsOneAndFailsOpenAfterThePause) {
  for (std::string op : {"check", "capture", "end"}) {
    // Starting with an empty log makes the count below cover this operation alone.
    unlink(log_.c_str());
    const RunResult run = runKorvane(hook(op, "{}"));
    EXPECT_TRUE(exitedWith(run.status, 0)) << op;
    EXPECT_EQ(run.out, op == "check" ? std::string(kFailOpen) + "\n" : "") << op;
    EXPECT_EQ(run.err, "") << op;
    // Reflects the pause of 300 ms between starting a daemon and trying again. Only a lower bound
    // is checked, so a slow machine cannot break it.
    EXPECT_GE(run.elapsed, 300ms) << op;
    const auto started = starts();
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(started.size(), 1u) << op;
    EXPECT_NE(started[0].find(" -m korvane.daemon"), std::string::npos) << started[0];
  }
}

TEST_F(RelayTest, StartedDaemonAnswersTheSecondExchange) {
  // No listener runs here, so the answer can only come from the daemon that korvane starts, which
  // is told its reply through the environment.
  const RunResult run = runKorvane(
      hook("check", R"({"a":1})", {R"(FAKE_DAEMON_REPLY={"decision":"ask","reason":"fresh"})"}));
  EXPECT_TRUE(exitedWith(run.status, 0));
  EXPECT_EQ(run.out, answer("ask", "fresh"));
  ASSERT_EQ(starts().size(), 1u);
  const auto got = fakeRequests();
  ASSERT_EQ(got.size(), 1u);
  // "request <ns> <line>": the retry waits 300 ms after the start, so it cannot come sooner
  // after the shim began.
  const long long at = std::stoll(got[0].substr(8));
  // The run's start is taken as the origin, so time spent on the first exchange only adds to the
  // difference and the bound holds on any machine.
  EXPECT_GE(at - nanoseconds(run.started), 300'000'000LL);
  // "request " takes 8 characters, so the search from 8 finds the blank after the time, and the
  // rest is the request line. In "request 900 {}" that blank is at 11 and the line starts at 12.
  EXPECT_EQ(got[0].substr(got[0].find(' ', 8) + 1), R"({"event":{"a":1},"op":"check"})");
}

TEST_F(RelayTest, DaemonThatClosesWithoutReplyIsRetriedAndTheSecondDecides) {
  // The index counts connections from 0: the first is read and left without an answer, and the
  // second gets the decision.
  FakeListener daemon(socket_, [this](int fd, int index) {
    record(readLine(fd));
    if (index == 1) writeAll(fd, "{\"decision\":\"deny\",\"reason\":\"second\"}\n");
  });
  const RunResult run = runKorvane(hook("check", "{}"));
  EXPECT_TRUE(exitedWith(run.status, 0));
  EXPECT_EQ(run.out, answer("deny", "second"));
  // A daemon is started even though a listener holds the socket, since silence is handled like an
  // absent daemon.
  EXPECT_EQ(starts().size(), 1u);
  // The parentheses matter: this is two copies of the line, so the retry must send the same event
  // again.
  EXPECT_EQ(requests(), std::vector<std::string>(2, "{\"event\":{},\"op\":\"check\"}\n"));
}

TEST_F(RelayTest, LargeEventIsSentAgainWholeOnTheRetry) {
  FakeListener daemon(socket_, [this](int fd, int index) {
    record(readLine(fd));
    if (index == 1) writeAll(fd, "{\"decision\":\"deny\",\"reason\":\"second\"}\n");
  });
  std::string rows;
  for (int i = 0; i < 20000; ++i) rows += R"({"b":"<)" + std::to_string(i) + R"(>","a":1.0},)";
  const std::string input = "{\"rows\":[" + rows + "{}]}";
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    expected += R"({"a":1,"b":"\u003c)" + std::to_string(i) + R"(\u003e"},)";
  }
  expected = "{\"event\":{\"rows\":[" + expected + "{}]},\"op\":\"check\"}\n";
  const RunResult run = runKorvane(hook("check", input));
  EXPECT_TRUE(exitedWith(run.status, 0));
  EXPECT_EQ(run.out, answer("deny", "second"));
  EXPECT_EQ(starts().size(), 1u);
  const std::vector<std::string> got = requests();
  ASSERT_EQ(got.size(), 2u);
  // Compared inside EXPECT_TRUE so that a mismatch prints 200 characters instead of two lines of
  // several hundred kilobytes.
  EXPECT_TRUE(got[0] == expected) << got[0].substr(0, 200);
  EXPECT_TRUE(got[1] == expected) << got[1].substr(0, 200);
}

TEST_F(RelayTest, DaemonThatNeverRepliesGetsTheEventTwice) {
  FakeListener daemon(socket_, [this](int fd, int index) {
    record(readLine(fd));
    if (index == 0) {
      drainUntilClosed(fd);  // holds the connection until the shim's deadline gives up
    } else {
      writeAll(fd, "{\"decision\":\"allow\",\"reason\":\"late\"}\n");
    }
  });
  const RunResult run = runKorvane(hook("check", R"({"k":"v"})"));
  EXPECT_TRUE(exitedWith(run.status, 0));
  EXPECT_EQ(run.out, answer("allow", "late"));
  // The lower bound shows that korvane waited out its deadline on the silent first connection; the
  // upper one, that it does not wait without end.
  EXPECT_GE(run.elapsed, 5s);
  EXPECT_LT(run.elapsed, 30s);
  EXPECT_EQ(starts().size(), 1u);  // started although a daemon runs
  EXPECT_EQ(requests(),
            std::vector<std::string>(2, "{\"event\":{\"k\":\"v\"},\"op\":\"check\"}\n"));
}

// One row of the reply table: what the daemon sends and what korvane must print for it.
struct ReplyCase {
  const char* name;
  std::string reply;     // written raw by the daemon
  std::string expected;  // the whole of standard output
};

// Named in test names by their own name, never by their bytes (which hold pointers).
void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

// Joins the relay fixture with a table row, so each case runs with its own HOME and listener.
class ReplyRules : public RelayTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyRules, DecideTheAnswer) {
  auto daemon = answering(GetParam().reply);
  const RunResult run = runKorvane(hook("check", "{}"));
  EXPECT_TRUE(exitedWith(run.status, 0));
  EXPECT_EQ(run.out, GetParam().expected);
  EXPECT_EQ(run.err, "");
  // Even an unusable reply settles the matter: korvane fails open at once and starts no daemon.
  EXPECT_TRUE(starts().empty());
}

const std::string kFailOpenLine = std::string(kFailOpen) + "\n";

constexpr std::string_view kDenyPrefix = R"({"decision":"deny","reason":")";

// The reason that makes the reply line, line feed included, `size` bytes long.
std::string longReason(std::size_t size) {
  // The 3 bytes are the closing quote, the brace and the line feed. The prefix has 29, so a size
  // of 100 gives 68 letters and 29 + 68 + 3 = 100. A size below 32 would wrap around, as the
  // arithmetic is unsigned.
  return std::string(size - kDenyPrefix.size() - 3, 'r');
}
std::string longReply(std::size_t size) {
  return std::string(kDenyPrefix) + longReason(size) + "\"}\n";
}

TEST(FailOpenLine, IsTheFailOpenAnswerAsWritten) {
  // Ties the literal that these tests compare with to what decisionOutput builds, so the two
  // cannot drift apart.
  EXPECT_EQ(kFailOpenLine, decisionOutput("allow", "fail-open") + "\n");
  // The qualified name is korvane's own constant; the plain one is the string defined in this
  // test.
  EXPECT_EQ(korvane::kFailOpenLine, kFailOpenLine);
}

// Names match regardless of case, including U+017F, which folds to s, whether sent as raw bytes or
// as an escape. A later duplicate wins, but a null leaves the earlier value standing. A wrong
// type, an empty or missing decision, or a fault anywhere in the first line fails open, while
// bytes after that line are ignored. The length limit counts the line feed: a line of
// kLongestReply bytes is accepted, one byte more is not, even if the extra bytes are only spaces
// after a complete object.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyRules,
    ::testing::Values(
        ReplyCase{"MissingReason", "{\"decision\":\"allow\"}\n", answer("allow", "")},
        ReplyCase{"EmptyDecisionWithReason", "{\"decision\":\"\",\"reason\":\"why\"}\n",
                  kFailOpenLine},
        ReplyCase{"NullDecision", "{\"decision\":null,\"reason\":\"why\"}\n", kFailOpenLine},
        ReplyCase{"NumberUnderReason", "{\"decision\":\"deny\",\"reason\":5}\n", kFailOpenLine},
        ReplyCase{"BooleanDecision", "{\"decision\":true}\n", kFailOpenLine},
        ReplyCase{"ExtraMembersIgnored",
                  "{\"x\":[1,{\"y\":null}],\"decision\":\"deny\",\"reason\":\"r\",\"z\":2}\n",
                  answer("deny", "r")},
        ReplyCase{"UpperCaseNames", "{\"DECISION\":\"deny\",\"ReAsOn\":\"r\"}\n",
                  answer("deny", "r")},
        ReplyCase{"LongSFoldsToS", "{\"deci\xc5\xbfion\":\"ask\",\"rea\\u017fon\":\"s\"}\n",
                  answer("ask", "s")},
        ReplyCase{"HyphenatedNameSkipped", "{\"de-cision\":\"deny\",\"reason\":\"r\"}\n",
                  kFailOpenLine},
        ReplyCase{"UnderscoredNameSkipped", "{\"decision_\":\"deny\"}\n", kFailOpenLine},
        ReplyCase{"LaterDuplicateWins", "{\"decision\":\"deny\",\"decision\":\"ask\"}\n",
                  answer("ask", "")},
        ReplyCase{"DuplicateThenNullKeepsFirst",
                  "{\"decision\":\"deny\",\"reason\":\"kept\",\"decision\":null}\n",
                  answer("deny", "kept")},
        ReplyCase{"EscapesRewritten",
                  "{\"decision\":\"a\\\"b\\\\c\\nd<e>\",\"reason\":\"\\u0001&/\\t\"}\n",
                  answer(R"(a\"b\\c\nd\u003ce\u003e)", R"(\u0001\u0026/\t)")},
        ReplyCase{"BytesAfterFirstLineIgnored",
                  "{\"decision\":\"deny\",\"reason\":\"one\"}\n{\"decision\":\"allow\"}\n",
                  answer("deny", "one")},
        ReplyCase{"GarbageAfterFirstLineIgnored", "{\"decision\":\"deny\"}\nnot json",
                  answer("deny", "")},
        ReplyCase{"NoLineFeedBeforeClose", "{\"decision\":\"deny\"}", answer("deny", "")},
        ReplyCase{"TopLevelNull", "null\n", kFailOpenLine},
        ReplyCase{"TopLevelArray", "[\"deny\"]\n", kFailOpenLine},
        ReplyCase{"NotJson", "deny\n", kFailOpenLine}, ReplyCase{"EmptyLine", "\n", kFailOpenLine},
        ReplyCase{"TwoValues", "{\"decision\":\"deny\"} {}\n", kFailOpenLine},
        ReplyCase{"NumberOutOfRangeElsewhere", "{\"decision\":\"deny\",\"n\":1e400}\n",
                  kFailOpenLine},
        ReplyCase{"LongestReply", longReply(kLongestReply),
                  answer("deny", longReason(kLongestReply))},
        ReplyCase{"OneByteBeyondTheLongestReply", longReply(kLongestReply + 1), kFailOpenLine},
        ReplyCase{"LongestReplyWithSpacesBeyond", longReply(kLongestReply) + std::string(9000, ' '),
                  answer("deny", longReason(kLongestReply))},
        ReplyCase{"ValidReplyWhoseLineEndsBeyondTheLongest",
                  "{\"decision\":\"deny\"}" + std::string(kLongestReply, ' ') + "\n",
                  kFailOpenLine}),
    [](const auto& row) { return std::string(row.param.name); });

// One row of the event table: what korvane reads on standard input and the line it must send for
// it.
struct EventCase {
  const char* name;
  std::string input;
  std::string request;  // the line the daemon receives
};

// The depth must be at least 1, because the bracket count is depth - 1 converted to an unsigned
// size. nested(3) gives {"a":[[]]}: the object and two arrays.
std::string nested(int depth) {
  // An object holding `depth - 1` nested arrays: `depth` levels in all.
  return "{\"a\":" + std::string(static_cast<size_t>(depth - 1), '[') +
         std::string(static_cast<size_t>(depth - 1), ']') + "}";
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Parentheses select the constructor that repeats a character, giving 400000 times 'p'.
const std::string kPad(400000, 'p');

void PrintTo(const EventCase& c, std::ostream* out) {
  *out << c.name;
}

// The same pairing as ReplyRules, with rows that vary the input instead of the reply.
class EventRules : public RelayTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventRules, ShapeTheEnvelope) {
  auto daemon = answering("{\"decision\":\"allow\",\"reason\":\"ok\"}\n");
  const RunResult run = runKorvane(hook("check", GetParam().input));
  EXPECT_TRUE(exitedWith(run.status, 0));
  // The listener's reply is the same for each row, so this shows that korvane asks and relays the
  // answer even for input it could not use.
  EXPECT_EQ(run.out, answer("allow", "ok"));
  EXPECT_EQ(requests(), std::vector<std::string>{GetParam().request});
}

// What korvane sends when the input is not exactly one JSON object.
const std::string kNullEvent = "{\"event\":null,\"op\":\"check\"}\n";

// A bare line feed is expected where the object parses but its envelope cannot be encoded: an
// infinity such as -1e400 that remains in the event, or nested(10000), which the envelope makes
// one level deeper. nested(10001) already fails to parse and becomes null. An infinite value that
// a later duplicate replaces does no harm. The padded rows put the obstacle behind 400000 bytes,
// so nothing may be sent before the whole event is known to encode. In ReEncoded the last "b"
// wins, keeping its -0, and 1E2 becomes 100.
INSTANTIATE_TEST_SUITE_P(
    Table, EventRules,
    ::testing::Values(
        EventCase{"Empty", "", kNullEvent}, EventCase{"WhiteSpace", " \n\t", kNullEvent},
        EventCase{"Null", "null", kNullEvent}, EventCase{"Array", "[{}]", kNullEvent},
        EventCase{"String", "\"x\"", kNullEvent}, EventCase{"NotJson", "{tool}", kNullEvent},
        EventCase{"SecondValue", "{} {}", kNullEvent},
        EventCase{"EmptyObject", "{}", "{\"event\":{},\"op\":\"check\"}\n"},
        EventCase{"ReEncoded", "{ \"b\" : 1.0, \"a\" : {\"d\":1E2, \"c\":\"<\\/\"}, \"b\": -0 }",
                  "{\"event\":{\"a\":{\"c\":\"\\u003c/\",\"d\":100},\"b\":-0},\"op\":\"check\"}\n"},
        EventCase{"InfinityAtDepth", "{\"a\":[{\"b\":-1e400}]}", "\n"},
        EventCase{"DepthAtLimit", nested(10000), "\n"},
        EventCase{"DepthBeyondLimit", nested(10001), kNullEvent},
        // Events larger than the pieces the envelope is sent in.
        EventCase{"LargeWithEscapes",
                  "{\"s\":\"" + repeated("<\\/\\u00e9\\n\xE2\x80\xA8\xFF", 50000) + "\"}",
                  "{\"event\":{\"s\":\"" +
                      repeated("\\u003c/\xC3\xA9\\n\\u2028\xEF\xBF\xBD", 50000) +
                      "\"},\"op\":\"check\"}\n"},
        EventCase{"LargeWithInfinityAtTheEnd", "{\"a\":\"" + kPad + "\",\"b\":[-1e400]}", "\n"},
        EventCase{"LargeWithDepthAtLimit", "{\"a\":\"" + kPad + "\",\"b\":" + nested(9999) + "}",
                  "\n"},
        EventCase{"LargeWithInfinityReplaced", "{\"b\":1e400,\"a\":\"" + kPad + "\",\"b\":2}",
                  "{\"event\":{\"a\":\"" + kPad + "\",\"b\":2},\"op\":\"check\"}\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A bound on korvane's address space shows memory use that is not bounded. Neither
// AddressSanitizer, which reserves terabytes up front, nor the emulator, which cannot even map
// korvane's file under such a bound, can run under one.
bool addressSpaceLimitWorks() {
#if defined(__SANITIZE_ADDRESS__)
  // The macro GCC defines under AddressSanitizer; the feature test below is Clang's way of
  // telling.
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Tested in an #if of its own, because a compiler without __has_feature could not parse it as
  // part of the condition above.
  return false;
#endif
#endif
  return !targetIsEmulated();
}

// 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB.
constexpr std::size_t kAddressSpace = 256u << 20;

// A daemon that answers with the start of a reply and then bytes without end, until korvane goes.
void babble(int fd, int) {
  // The request is taken off the socket first, so korvane has sent its event before the flood
  // begins.
  readLine(fd);
  // The reply begins like a valid denial, but neither the closing quote nor a line feed follows,
  // so korvane must stop by length.
  writeAll(fd, std::string(kDenyPrefix));
  const std::string chunk(64 * 1024, 'x');
  // MSG_NOSIGNAL turns korvane's closing of the connection into an error that ends this loop;
  // otherwise SIGPIPE would kill the test itself. An interrupted send is repeated.
  while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0 || errno == EINTR) {
  }
}

TEST_F(RelayTest, EndlessReplyIsCutOffAndFailsOpen) {
  // Without a bound on memory this checks just the cut-off and the answer; the next test repeats
  // it with a bound.
  expectFailOpenAgainst(babble, 0);
}

TEST_F(RelayTest, EndlessReplyFailsOpenUnderAMemoryLimit) {
  if (!addressSpaceLimitWorks()) {
    GTEST_SKIP() << "no address-space limit under AddressSanitizer or the emulator";
  }
  expectFailOpenAgainst(babble, kAddressSpace);
}

TEST_F(RelayTest, InputBeyondMemoryEndsQuietlyWithOneAnswer) {
  if (!addressSpaceLimitWorks()) {
    GTEST_SKIP() << "no address-space limit under AddressSanitizer or the emulator";
  }
  auto daemon = answering("{\"decision\":\"deny\",\"reason\":\"no\"}\n");
  for (std::string op : {"check", "capture"}) {
    SCOPED_TRACE(op);
    // The input opens a string and does not close it, so no point in it is the end of a complete
    // event.
    RunOptions options = hook(op, "{\"a\":\"" + std::string(64 * 1024, 'x'));
    options.endlessInput = true;
    options.addressSpace = kAddressSpace;
    const RunResult run = runKorvane(options);
    EXPECT_TRUE(exitedWith(run.status, 0)) << run.status;
    // The listener would answer with a denial, so the fail-open line shows that korvane decided
    // without asking it. Capture still prints nothing.
    EXPECT_EQ(run.out, op == "check" ? kFailOpenLine : "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(daemon->connections(), 0) << "the event was never read whole";
}

TEST_F(RelayTest, ClosedStandardOutputEndsCheckBySigpipe) {
  auto daemon = answering("{\"decision\":\"allow\"}\n");
  int out[2];
  ASSERT_TRUE(makePipe(out));
  // Closed before korvane starts, so its write already meets a pipe without a reader.
  close(out[0]);
  const pid_t pid = startKorvane(hook("check", ""), -1, out[1], -1);
  // The test's own copy of the write end is not needed once korvane has one.
  close(out[1]);
  const int status = waitFor(pid);
  // Death by the signal is the expected end here, not an exit with code 0.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  // The exchange still took place, as the failure comes only when the answer is printed.
  EXPECT_EQ(daemon->connections(), 1);
}

TEST_F(RelayTest, NoExchangeUntilStandardInputEnds) {
  auto daemon = answering("ok\n");
  int in[2];
  ASSERT_TRUE(makePipe(in));
  const pid_t pid = startKorvane(hook("capture", ""), in[0], -1, -1);
  // korvane holds the read end now, and the test goes on with the write end alone.
  close(in[0]);
  ASSERT_EQ(write(in[1], "{}", 2), 2);
  // The two bytes sent are already a complete object, yet korvane must not connect while more
  // input could follow. The call waits half a second for a connection that should not come.
  EXPECT_EQ(daemon->waitForConnections(1, 500ms), 0);
  // This gives korvane its end of input, provided no other copy of the write end is open.
  close(in[1]);
  // The 60 s are an upper limit for slow machines; the wait is for the first connection.
  EXPECT_EQ(daemon->waitForConnections(1, 60s), 1);
  EXPECT_TRUE(exitedWith(waitFor(pid), 0));
  EXPECT_EQ(requests(), std::vector<std::string>{"{\"event\":{},\"op\":\"capture\"}\n"});
}

}  // namespace
}  // namespace korvane::test
