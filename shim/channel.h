// The one exchange with the companion daemon over its Unix-domain socket.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Far more than any decision and reason need. The reading stops once a reply has grown beyond it,
// so a daemon that never ends its line costs bounded memory.
inline constexpr std::size_t kLongestReply = std::size_t{1} << 20;

// $HOME/.korvane/daemon.sock, cleaned lexically; relative when HOME is unset or empty.
std::string socketPath();

// Connects to `path`, sends `payload` plus one line feed, and reads the reply up to and including
// its first line feed, or until more than kLongestReply bytes have come (the reply is then longer
// than kLongestReply, cut short, and not usable). The reply has at least one byte; nothing means
// the exchange failed, which includes a daemon that runs as neither our user nor root (it is sent
// nothing). Connecting may take up to 200 ms, sending and receiving together up to 5 s more.
std::optional<std::string> sendToDaemon(std::string_view path, std::string_view payload);

}  // namespace korvane
