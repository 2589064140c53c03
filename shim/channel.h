// The one exchange with the companion daemon over its Unix-domain socket.
#pragma once

#include <chrono>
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

// Where a request line is sent in pieces while its exchange is under way. Each call waits, up to
// the exchange's deadline, until its bytes are out; false when they cannot be.
class RequestOut {
 public:
  RequestOut(int fd, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), deadline_(deadline) {}
  bool part(std::string_view bytes);  // more of the line follows
  bool end(std::string_view bytes);   // the line's last bytes; the line feed follows them

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

// A request line that is produced as it is sent: `write` hands it to `out`, ending with one call
// of RequestOut::end, and returns false as soon as a call fails. It may be asked to write the
// line again for a second exchange, and must then write the same bytes.
class RequestWriter {
 public:
  virtual bool write(RequestOut& out) const = 0;

 protected:
  ~RequestWriter() = default;
};

// sendToDaemon with the request line from `request`, written once the connection stands.
std::optional<std::string> sendToDaemon(std::string_view path, const RequestWriter& request);

}  // namespace korvane
