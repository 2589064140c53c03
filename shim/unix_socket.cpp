#include "unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace korvane {
namespace {

using std::chrono::ceil;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

#if defined(__linux__)
// The socket stays blocking for connect's sake; every later call asks not to wait by itself and
// waits in poll instead, so the connect time-out left on the socket never comes into play.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr int kReceiveFlags = MSG_DONTWAIT;
#else
// The socket is made non-blocking and carries SO_NOSIGPIPE from the start.
constexpr int kSendFlags = 0;
constexpr int kReceiveFlags = 0;
#endif

constexpr std::size_t kReceiveBuffer = 4096;

// Waits until `fd` is ready for `events` or has an error or hang-up to report, which the next
// read or write then shows. False once `deadline` has passed or poll itself fails.
bool waitUntilReady(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{fd, events, 0};
    const int ready =
        ::poll(&watched, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

#if defined(__linux__)
timeval toTimeval(milliseconds span) {
  return timeval{static_cast<time_t>(span.count() / 1000),
                 static_cast<suseconds_t>(span.count() % 1000 * 1000)};
}

// Linux refuses a non-blocking connect at once with EAGAIN while the listener's accept queue is
// full, which a burst of hooks would see as a missing daemon. A blocking connect waits for room
// instead, and SO_SNDTIMEO bounds that wait.
bool connectWithin(int fd, const sockaddr_un& address, socklen_t length, milliseconds timeout) {
  const Deadline giveUp = steady_clock::now() + timeout;
  milliseconds left = timeout;
  for (;;) {
    const timeval limit = toTimeval(left);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    // An interrupted wait for room in the queue has committed nothing, so connecting again is
    // sound; EAGAIN means the time-out ran out with the queue still full.
    if (errno == EISCONN) return true;
    if (errno != EINTR) return false;
    left = ceil<milliseconds>(giveUp - steady_clock::now());
    if (left <= milliseconds::zero()) return false;
  }
}
#else
// Elsewhere a non-blocking connect reports EINPROGRESS when it has to wait, and poll bounds the
// wait. An interrupted connect goes on in the background like one in progress.
bool connectWithin(int fd, const sockaddr_un& address, socklen_t length, milliseconds timeout) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return false;
  // A socket fresh from socket() has no other status flag that this could clear.
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!waitUntilReady(fd, POLLOUT, steady_clock::now() + timeout)) return false;
  int failure = 0;
  socklen_t size = sizeof failure;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
}
#endif

}  // namespace

std::size_t longestSocketPath() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

UniqueFd connectUnixStream(std::string_view path, milliseconds timeout) {
  // The kernel would cut a long path short or end it at a zero byte, or read an empty one as an
  // abstract name, and so reach a different socket: such paths are refused before anything else.
  if (path.empty() || path.size() > longestSocketPath() ||
      path.find('\0') != std::string_view::npos) {
    return UniqueFd{};
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

#if defined(SOCK_CLOEXEC)
  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
#else
  // No close-on-exec here: the connection is closed before anything is started from this process.
  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM, 0)};
#endif
  if (!socket || !connectWithin(socket.get(), address, length, timeout)) return UniqueFd{};
  return socket;
}

bool peerRunsAsUsOrRoot(int fd) {
#if defined(__linux__)
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return false;
  }
  const uid_t peer = credentials.uid;
#else
  uid_t peer = 0;
  gid_t group = 0;
  if (::getpeereid(fd, &peer, &group) != 0) return false;
#endif
  // An unconnected socket reports the user as -1, which neither test below lets through.
  return peer == ::geteuid() || peer == 0;
}

namespace {

// Sends every byte of `parts`, continuing partial and interrupted writes, until `deadline`.
bool sendAll(int fd, iovec* parts, std::size_t count, Deadline deadline) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, kSendFlags);
    if (sent >= 0) {
      auto written = static_cast<std::size_t>(sent);
      while (message.msg_iovlen > 0 && written >= message.msg_iov[0].iov_len) {
        written -= message.msg_iov[0].iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
      if (message.msg_iovlen == 0) return true;
      message.msg_iov[0].iov_base = static_cast<char*>(message.msg_iov[0].iov_base) + written;
      message.msg_iov[0].iov_len -= written;
      // A partial write means the socket buffer is full: wait for room before trying again.
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    if (!waitUntilReady(fd, POLLOUT, deadline)) return false;
  }
}

}  // namespace

bool sendLine(int fd, std::string_view line, Deadline deadline) {
  static const char lineFeed = '\n';
  // Gathered from the caller's bytes and a separate line feed: nothing copied, nothing changed.
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()},
                    {const_cast<char*>(&lineFeed), 1}};
  return sendAll(fd, parts, 2, deadline);
}

bool sendBytes(int fd, std::string_view bytes, Deadline deadline) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return sendAll(fd, &part, 1, deadline);
}

std::optional<std::string> receiveLine(int fd, Deadline deadline, std::size_t longest) {
  std::string line;
  char buffer[kReceiveBuffer];
  while (line.size() <= longest && waitUntilReady(fd, POLLIN, deadline)) {
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, kReceiveFlags);
    if (received > 0) {
      const auto count = static_cast<std::size_t>(received);
      if (const void* end = std::memchr(buffer, '\n', count)) {
        line.append(buffer, static_cast<const char*>(end) - buffer + 1);
        return line;
      }
      line.append(buffer, count);
    } else if (received == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      break;
    }
  }
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace korvane
