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

std::optional<std::string> sendToDaemon(std::string_view path, std::string_view payload) {
  const UniqueFd connection = connectUnixStream(path, kConnectTimeout);
  if (!connection) return std::nullopt;
  // The answer decides whether a tool may run and the request carries the user's tool input, so
  // only a daemon of our own user (or root) may take part. Checked before a single byte goes out.
  if (!peerRunsAsUsOrRoot(connection.get())) return std::nullopt;
  // One instant bounds sending and receiving together; it starts once the connection exists.
  const Deadline deadline = std::chrono::steady_clock::now() + kExchangeTime;
  if (!sendLine(connection.get(), payload, deadline)) return std::nullopt;
  return receiveLine(connection.get(), deadline, kLongestReply);
}

}  // namespace korvane
