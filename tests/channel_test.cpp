#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel.h"
#include "channel_listener.h"
#include "fd.h"
#include "unix_socket.h"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace korvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::Listener;
using test::ScratchDir;

// Every test ends with as many open descriptors as it started with: the check runs around each
// test when CTest runs them one by one, and around the whole run otherwise.
class NoDescriptorLeaks : public ::testing::Environment {
 public:
  void SetUp() override { before_ = test::openDescriptors(); }
  void TearDown() override { EXPECT_EQ(test::openDescriptors(), before_) << "descriptors leaked"; }

 private:
  int before_ = 0;
};
[[maybe_unused]] ::testing::Environment* const descriptorCheck =
    ::testing::AddGlobalTestEnvironment(new NoDescriptorLeaks);

// The daemon serves `count` connections, each by recording its request line and answering "ok".
void recordRequests(Listener& daemon, std::vector<std::string>& requests, int count = 1) {
  daemon.serve(
      [&requests](int connection) {
        requests.push_back(test::readLine(connection));
        test::writeAll(connection, "ok\n");
      },
      count);
}

// A short account of a reply for failure messages: long replies would drown them.
std::string describe(const std::optional<std::string>& reply) {
  if (!reply) return "no reply";
  const auto shown = [](std::string_view bytes) {
    std::string text;
    for (const char c : bytes) text += c == '\n' ? std::string("\\n") : std::string(1, c);
    return text;
  };
  const std::string_view bytes = *reply;
  if (bytes.size() <= 64) return std::to_string(bytes.size()) + " bytes \"" + shown(bytes) + "\"";
  return std::to_string(bytes.size()) + " bytes \"" + shown(bytes.substr(0, 32)) + "..." +
         shown(bytes.substr(bytes.size() - 32)) + "\"";
}

// Bytes that differ from their neighbours, so that a resent or skipped stretch shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + i % 89);
  return bytes;
}

struct Timed {
  std::optional<std::string> reply;
  steady_clock::duration took;
};

Timed timedSend(const std::string& path, std::string_view payload) {
  const auto start = steady_clock::now();
  auto reply = sendToDaemon(path, payload);
  return {std::move(reply), steady_clock::now() - start};
}

// Refusals come from the kernel at once; waiting out the connect time-out would take 200 ms.
constexpr auto kAtOnce = 150ms;
// The deadline is 5 s after connecting; a second 5 s for the reply would end near 10 s.
constexpr auto kDeadlineFloor = 4900ms;
constexpr auto kDeadlineCeiling = 8s;

// ---------------------------------------------------------------------------------------------
// The socket path

class HomeVariable {
 public:
  HomeVariable() {
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  ~HomeVariable() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void set(const char* home) {
    if (home != nullptr) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SocketPath, CleansHomeAndAppendsTheDataDirectory) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* expected;
  };
  const Case cases[] = {
      {"/Users/dev", "/Users/dev/.korvane/daemon.sock"},
      {"/Users/dev/", "/Users/dev/.korvane/daemon.sock"},
      {"/", "/.korvane/daemon.sock"},
      {"/a//b/../c/.", "/a/c/.korvane/daemon.sock"},
      {nullptr, ".korvane/daemon.sock"},
      {"", ".korvane/daemon.sock"},
      {".", ".korvane/daemon.sock"},
      {"./", ".korvane/daemon.sock"},
      {"a/..", ".korvane/daemon.sock"},
      {"//", "/.korvane/daemon.sock"},
      {"//srv///home//", "/srv/home/.korvane/daemon.sock"},
      {"/..", "/.korvane/daemon.sock"},
      {"/a/b/../../../..", "/.korvane/daemon.sock"},
      {"..", "../.korvane/daemon.sock"},
      {"a/../..", "../.korvane/daemon.sock"},
      {"../../x/..", "../../.korvane/daemon.sock"},
      {"home/dev", "home/dev/.korvane/daemon.sock"},
      {"/a/.../..b/.c", "/a/.../..b/.c/.korvane/daemon.sock"},
  };
  HomeVariable home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home != nullptr ? c.home : "(unset)");
    home.set(c.home);
    EXPECT_EQ(socketPath(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Reply shapes: the daemon reads the request, sends some bytes, then closes or stalls.

struct ReplyCase {
  const char* name;
  std::string daemonSends;
  bool thenStall;  // keep the connection open, silent, until the shim gives up
  std::optional<std::string> expected;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

class ReplyShape : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyShape, IsReturnedAsTheExchangeOutcome) {
  const ReplyCase& c = GetParam();
  Listener daemon;
  std::string request;
  daemon.serve([&](int connection) {
    request = test::readLine(connection);
    test::writeAll(connection, c.daemonSends);
    if (c.thenStall) test::readUntilClosed(connection);
  });

  const Timed result = timedSend(daemon.path(), R"({"op":"check"})");
  daemon.join();

  EXPECT_EQ(request, "{\"op\":\"check\"}\n");
  EXPECT_TRUE(result.reply == c.expected)
      << "got " << describe(result.reply) << ", expected " << describe(c.expected);
  if (c.thenStall) {
    EXPECT_GE(result.took, kDeadlineFloor);
    EXPECT_LT(result.took, kDeadlineCeiling);
  } else {
    EXPECT_LT(result.took, 2s);
  }
}

const std::string kFullBuffer(4095, 'a');  // with its line feed, exactly one read
const std::string kLongLine(3 * 4096 + 123, 'b');

INSTANTIATE_TEST_SUITE_P(
    Channel, ReplyShape,
    ::testing::Values(
        ReplyCase{"OneLine", "{\"decision\":\"deny\",\"reason\":\"r\"}\n", false,
                  "{\"decision\":\"deny\",\"reason\":\"r\"}\n"},
        ReplyCase{"LineFeedAlone", "\n", false, "\n"},
        ReplyCase{"TwoLinesInOneWrite", "first\nsecond\n", false, "first\n"},
        ReplyCase{"LineFillingOneRead", kFullBuffer + "\nafter", false, kFullBuffer + "\n"},
        ReplyCase{"LineFeedOpeningTheSecondRead", kFullBuffer + "a\n", false, kFullBuffer + "a\n"},
        ReplyCase{"LineLongerThanTheBuffer", kLongLine + "\nmore\n", false, kLongLine + "\n"},
        ReplyCase{"BytesThenEndOfStream", "no line feed", false, "no line feed"},
        ReplyCase{"CloseBeforeAnyByte", "", false, std::nullopt},
        ReplyCase{"BytesThenStallPastTheDeadline", "no line feed", true, "no line feed"},
        ReplyCase{"StallWithoutAByte", "", true, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// Request shapes: the daemon sees the payload and exactly one line feed.

struct RequestCase {
  const char* name;
  std::string payload;
};

void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << c.name;
}

class RequestShape : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestShape, ArrivesWholeWithOneLineFeed) {
  const std::string& payload = GetParam().payload;
  Listener daemon;
  std::string request;
  daemon.serve([&](int connection) {
    request = test::readLine(connection);
    test::writeAll(connection, "ok\n");
  });

  const auto reply = sendToDaemon(daemon.path(), payload);
  daemon.join();

  EXPECT_EQ(reply, "ok\n");
  EXPECT_EQ(request.size(), payload.size() + 1);
  EXPECT_TRUE(request == payload + "\n")
      << "got " << describe(request) << ", expected " << describe(payload + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Channel, RequestShape,
    ::testing::Values(RequestCase{"Empty", ""},
                      RequestCase{"Envelope", R"({"event":{"tool":"Bash"},"op":"check"})"},
                      RequestCase{"ArbitraryBytes", std::string("a\0b\xff\x01z", 6)},
                      // Far beyond the socket buffer: written in many partial writes.
                      RequestCase{"FourMebibytes", patterned(4 << 20)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Channel, SamePayloadSentTwiceCarriesOneLineFeedEachTime) {
  const std::string payload = R"({"event":null,"op":"end"})";
  const std::string original = payload;
  Listener daemon;
  std::vector<std::string> requests;
  recordRequests(daemon, requests, 2);

  EXPECT_EQ(sendToDaemon(daemon.path(), payload), "ok\n");
  EXPECT_EQ(sendToDaemon(daemon.path(), payload), "ok\n");
  daemon.join();

  EXPECT_EQ(payload, original);
  EXPECT_EQ(requests, (std::vector<std::string>{original + "\n", original + "\n"}));
}

// A request line written in parts while the exchange is under way, as a large envelope is.
class PartsLine final : public RequestWriter {
 public:
  explicit PartsLine(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  bool write(RequestOut& out) const override {
    for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
      if (!out.part(parts_[i])) return false;
    }
    return out.end(parts_.back());
  }

 private:
  std::vector<std::string> parts_;
};

TEST(Channel, RequestWrittenInPartsArrivesAsOneLine) {
  // Parts large enough that the socket buffer fills and sending has to wait for the daemon.
  const std::vector<std::string> parts = {"{\"a\":\"", std::string(3 << 20, 'x'), "",
                                          std::string(1 << 20, 'y'), "\"}"};
  std::string whole;
  for (const std::string& part : parts) whole += part;
  Listener daemon;
  std::vector<std::string> requests;
  recordRequests(daemon, requests, 2);
  const PartsLine request(parts);
  EXPECT_EQ(sendToDaemon(daemon.path(), request), "ok\n");
  EXPECT_EQ(sendToDaemon(daemon.path(), request), "ok\n");  // the same line again
  daemon.join();
  EXPECT_TRUE(requests == std::vector<std::string>(2, whole + "\n"));
}

// The deadline is one instant for both directions: time spent getting the request out is taken
// from the time left for the reply.
TEST(Channel, OneDeadlineCoversSendingAndReceiving) {
  constexpr int kDaemonReadsAfterMs = 3000;
  Listener daemon;
  daemon.serve([&](int connection) {
    ::poll(nullptr, 0, kDaemonReadsAfterMs);  // a daemon too busy to read for a while
    test::readLine(connection);
    test::writeAll(connection, "partial");
    test::readUntilClosed(connection);
  });

  const Timed result = timedSend(daemon.path(), std::string(4 << 20, 'p'));
  daemon.join();

  EXPECT_EQ(result.reply, "partial");
  EXPECT_GE(result.took, kDeadlineFloor);
  EXPECT_LT(result.took, std::chrono::milliseconds(kDaemonReadsAfterMs) + 4500ms)
      << "sending and receiving each got a deadline of their own";
}

TEST(Channel, DaemonThatNeverReadsEndsTheSendingAtTheDeadline) {
  Listener daemon;
  daemon.serve([](int connection) { test::waitUntilClosed(connection); });

  const Timed result = timedSend(daemon.path(), std::string(4 << 20, 'p'));
  daemon.join();

  EXPECT_EQ(result.reply, std::nullopt);
  EXPECT_GE(result.took, kDeadlineFloor);
  EXPECT_LT(result.took, kDeadlineCeiling);
}

// ---------------------------------------------------------------------------------------------
// A daemon that hangs up without reading: a failed exchange, and the process lives on.

class BrokenPipeWatch {
 public:
  BrokenPipeWatch() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked, a SIGPIPE raised by a write stays pending on this thread where it can be seen,
    // instead of ending the test run.
    ::pthread_sigmask(SIG_BLOCK, &pipe, &savedMask_);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, &savedAction_);
  }
  ~BrokenPipeWatch() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);  // discards one left pending
    ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    ::sigaction(SIGPIPE, &savedAction_, nullptr);
  }
  bool raised() const {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

 private:
  sigset_t savedMask_{};
  struct sigaction savedAction_ {};
};

TEST(Channel, DaemonClosingWithoutReadingFailsTheExchangeWithoutSigpipe) {
  const std::string payloads[] = {"small", std::string(4 << 20, 'p')};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.size());
    Listener daemon;
    daemon.serve([](int) {});
    BrokenPipeWatch watch;
    const Timed result = timedSend(daemon.path(), payload);
    daemon.join();
    EXPECT_EQ(result.reply, std::nullopt);
    EXPECT_LT(result.took, 2s);
    EXPECT_FALSE(watch.raised()) << "a write to the closed connection raised SIGPIPE";
  }
}

TEST(Channel, DaemonClosingDuringAPartFailsTheExchangeWithoutSigpipe) {
  Listener daemon;
  daemon.serve([](int) {});
  BrokenPipeWatch watch;
  const auto start = steady_clock::now();
  const PartsLine request({std::string(4 << 20, 'p'), std::string(4 << 20, 'q'), "end"});
  EXPECT_EQ(sendToDaemon(daemon.path(), request), std::nullopt);
  daemon.join();
  EXPECT_LT(steady_clock::now() - start, 2s);
  EXPECT_FALSE(watch.raised()) << "a write to the closed connection raised SIGPIPE";
}

// ---------------------------------------------------------------------------------------------
// Connecting

UniqueFd boundSocket(const std::string& path) {
  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM, 0)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot bind " << path;
  }
  return socket;
}

TEST(Channel, UnreachableSocketFailsAtOnce) {
  ScratchDir dir;
  const std::string boundOnly = dir.at("bound.sock");
  const UniqueFd unlistened = boundSocket(boundOnly);
  const std::string gone = dir.at("gone.sock");
  {
    const UniqueFd closed = boundSocket(gone);
    ASSERT_EQ(::listen(closed.get(), 1), 0);
  }
  const std::string regular = dir.at("regular");
  std::ofstream(regular) << "not a socket";

  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"no socket file", dir.at("absent.sock")},
      {"no directory", dir.at("absent/daemon.sock")},
      {"bound, nobody listening", boundOnly},
      {"listener gone, file left", gone},
      {"regular file", regular},
      {"directory", dir.path()},
      {"empty path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Timed result = timedSend(c.path, "x");
    EXPECT_EQ(result.reply, std::nullopt);
    EXPECT_LT(result.took, kAtOnce);
  }
}

TEST(Channel, SocketWithoutWritePermissionIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root connects regardless of permissions";
  Listener daemon;
  ASSERT_EQ(::chmod(daemon.path().c_str(), 0), 0);
  const Timed result = timedSend(daemon.path(), "x");
  EXPECT_EQ(result.reply, std::nullopt);
  EXPECT_LT(result.took, kAtOnce);
}

TEST(Channel, RelativePathIsResolvedAgainstTheWorkingDirectory) {
  Listener daemon;
  daemon.serve([](int connection) {
    test::readLine(connection);
    test::writeAll(connection, "here\n");
  });
  const std::string dir = daemon.path().substr(0, daemon.path().rfind('/'));
  const UniqueFd previous{::open(".", O_RDONLY | O_DIRECTORY)};
  ASSERT_TRUE(previous);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  const auto reply = sendToDaemon("d.sock", "x");
  ASSERT_EQ(::fchdir(previous.get()), 0);
  daemon.join();
  EXPECT_EQ(reply, "here\n");
}

// A path that would name the daemon only once cut short must reach nobody: the daemon serves one
// connection, and the request it gets must come from the well-formed path that follows.
void expectReachesNobody(Listener& daemon, const std::string& badPath) {
  std::vector<std::string> requests;
  recordRequests(daemon, requests);
  const Timed bad = timedSend(badPath, "bad");
  const auto good = sendToDaemon(daemon.path(), "good");
  daemon.join();
  EXPECT_EQ(bad.reply, std::nullopt);
  EXPECT_LT(bad.took, kAtOnce);
  EXPECT_EQ(good, "ok\n");
  EXPECT_EQ(requests, std::vector<std::string>{"good\n"});
}

TEST(Channel, PathLengthFollowsTheSocketAddress) {
  ScratchDir probe;  // only to learn how long this system's scratch directories are named
  const std::size_t longest = longestSocketPath();
  ASSERT_EQ(longest, sizeof(sockaddr_un::sun_path) - 1);
  const std::size_t nameSize = longest - probe.path().size() - 1;

  Listener daemon(std::string(nameSize, 'n'));
  ASSERT_EQ(daemon.path().size(), longest);
  const std::string suffixes[] = {"x", std::string(40, 'x'), std::string(1, '\0')};
  for (const std::string& suffix : suffixes) {
    SCOPED_TRACE(suffix.size());
    expectReachesNobody(daemon, daemon.path() + suffix);
  }
}

TEST(Channel, PathWithAZeroByteReachesNobody) {
  Listener daemon;
  expectReachesNobody(daemon, daemon.path() + std::string("\0.other", 7));
}

#if defined(__linux__)
// Connects without waiting until the listener's accept queue refuses more; the connections are
// kept so that the queue stays full.
std::vector<UniqueFd> fillAcceptQueue(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  std::vector<UniqueFd> queued;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    UniqueFd filler{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)};
    if (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN) << "a full queue should refuse a non-blocking connect";
      return queued;
    }
    queued.push_back(std::move(filler));
  }
  ADD_FAILURE() << "the accept queue never filled";
  return queued;
}

// Whether the thread sleeps in the kernel, which for a client thread means it waits in connect.
bool threadSleeps(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto afterName = line.rfind(')');
  return afterName != std::string::npos && line.size() > afterName + 2 &&
         line[afterName + 2] == 'S';
}

TEST(Channel, BurstBeyondAFullAcceptQueueWaitsForTheListener) {
  Listener daemon("d.sock", 1);
  std::vector<UniqueFd> fillers = fillAcceptQueue(daemon.path());
  ASSERT_FALSE(fillers.empty());

  constexpr int kClients = 4;
  std::atomic<pid_t> threadIds[kClients] = {};
  Timed results[kClients];
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      threadIds[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      results[i] = timedSend(daemon.path(), "burst");
    });
  }
  // Let the listener start taking connections only once every client waits in connect; a client
  // that has not got there after a long while is simply not waited for.
  const auto patience = steady_clock::now() + 3s;
  for (int i = 0; i < kClients && steady_clock::now() < patience; ++i) {
    while (steady_clock::now() < patience && (threadIds[i] == 0 || !threadSleeps(threadIds[i]))) {
      std::this_thread::yield();
    }
  }
  const int connections = static_cast<int>(fillers.size()) + kClients;
  fillers.clear();  // queued fillers now read as closed at once
  daemon.serve(
      [](int connection) {
        if (!test::readLine(connection).empty()) test::writeAll(connection, "ok\n");
      },
      connections);
  for (std::thread& client : clients) client.join();
  daemon.join();

  for (const Timed& result : results) {
    EXPECT_EQ(result.reply, "ok\n");
    EXPECT_LT(result.took, 2s);
  }
}

TEST(Channel, AcceptQueueThatStaysFullFailsAfterTheConnectTimeout) {
  Listener daemon("d.sock", 1);
  const std::vector<UniqueFd> fillers = fillAcceptQueue(daemon.path());
  ASSERT_FALSE(fillers.empty());
  const Timed result = timedSend(daemon.path(), "x");
  EXPECT_EQ(result.reply, std::nullopt);
  EXPECT_GE(result.took, 190ms);
  EXPECT_LT(result.took, 2s);
}
#endif

// ---------------------------------------------------------------------------------------------
// Peer credentials

TEST(PeerCredentials, OnlyAConnectedPeerOfOurUserPasses) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const UniqueFd ours{pair[0]}, theirs{pair[1]};
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const UniqueFd pipeRead{pipeEnds[0]}, pipeWrite{pipeEnds[1]};
  const UniqueFd unconnected{::socket(AF_UNIX, SOCK_STREAM, 0)};
  const UniqueFd nullDevice{::open("/dev/null", O_RDONLY)};

  struct Case {
    const char* name;
    int fd;
    bool trusted;
  };
  const Case cases[] = {
      {"connected socket, same process", ours.get(), true},
      {"pipe", pipeRead.get(), false},
      {"unconnected socket", unconnected.get(), false},
      {"regular file", nullDevice.get(), false},
      {"closed descriptor", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peerRunsAsUsOrRoot(c.fd), c.trusted);
  }
}

#if defined(__linux__)
// The kernel records a listener's credentials when it starts listening. A thread that switches
// only its own effective user (the raw system call, not the libc wrapper that switches every
// thread) around listen() makes a daemon that runs as somebody else.
TEST(PeerCredentials, DaemonOfAnotherUserGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  constexpr uid_t kStranger = 65534;
  bool switched = false;
  Listener daemon("d.sock", 16, [&](int socket, int backlog) {
    if (::syscall(SYS_setresuid, -1, kStranger, -1) != 0) return;
    switched = true;
    ::listen(socket, backlog);
    if (::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();
  });
  if (!switched) GTEST_SKIP() << "cannot switch the effective user here";
  std::string received = "(no connection)";
  daemon.serve([&](int connection) {
    received = test::readLine(connection);
    test::writeAll(connection, "{\"decision\":\"allow\"}\n");
  });

  const Timed result = timedSend(daemon.path(), "secret tool input");
  daemon.join();

  EXPECT_EQ(result.reply, std::nullopt);
  EXPECT_EQ(received, "") << "bytes went to a daemon of another user";
  EXPECT_LT(result.took, 2s);
}
#endif

}  // namespace
}  // namespace korvane
