#include "channel.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lexical_path.h"
#include "unix_socket.h"

namespace korvane {
namespace {

constexpr std::string_view kSocketUnderHome = ".korvane/daemon.sock";
constexpr std::chrono::milliseconds kConnectTimeout{200};
constexpr std::chrono::seconds kExchangeTime{5};

}  // namespace

std::string socketPath() {
  const char* home = std::getenv("HOME");
  const std::size_t homeSize = home != nullptr ? std::strlen(home) : 0;
  std::string path;
  path.reserve(homeSize + 1 + kSocketUnderHome.size());
  if (homeSize > 0) {
    path.append(home, homeSize);
    path += '/';
  }
  path += kSocketUnderHome;
  return cleanPath(std::move(path));
}

bool RequestOut::part(std::string_view bytes) {
  return sendBytes(fd_, bytes, deadline_);
}

bool RequestOut::end(std::string_view bytes) {
  return sendLine(fd_, bytes, deadline_);
}

namespace {

// A request line that is all in memory: one write, the line feed gathered onto it.
class WholeLine final : public RequestWriter {
 public:
  explicit WholeLine(std::string_view line) : line_(line) {}
  bool write(RequestOut& out) const override { return out.end(line_); }

 private:
  std::string_view line_;
};

}  // namespace

std::optional<std::string> sendToDaemon(std::string_view path, std::string_view payload) {
  return sendToDaemon(path, WholeLine(payload));
}

std::optional<std::string> sendToDaemon(std::string_view path, const RequestWriter& request) {
  const UniqueFd connection = connectUnixStream(path, kConnectTimeout);
  if (!connection) return std::nullopt;
  // The answer decides whether a tool may run and the request carries the user's tool input, so
  // only a daemon of our own user (or root) may take part. Checked before a single byte goes out.
  if (!peerRunsAsUsOrRoot(connection.get())) return std::nullopt;
  // One instant bounds sending and receiving together; it starts once the connection exists.
  const Deadline deadline = std::chrono::steady_clock::now() + kExchangeTime;
  RequestOut out(connection.get(), deadline);
  if (!request.write(out)) return std::nullopt;
  return receiveLine(connection.get(), deadline, kLongestReply);
}

}  // namespace korvane
