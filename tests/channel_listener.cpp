/*
 * Runs a scripted daemon inside the test process. The constructor binds and listens before it
 * returns, so a client can connect before serve() is called and waits in the backlog until the
 * thread accepts it. The script only borrows the descriptor, which closes when its loop pass ends.
 * Join before reading anything a script has captured, since the thread's end is what orders those
 * writes.
 */
#include "channel_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace korvane::test {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

// Reads errno, so call it straight after the failing call.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Listener::Listener(std::string_view name, int backlog, const ListenStep& listenStep)
    : path_(dir_.at(name)), socket_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
  if (!socket_) fail("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves a byte for the closing zero: a 108-byte sun_path
  // takes at most 107.
  if (path_.size() >= sizeof address.sun_path) throw std::length_error("socket path too long");
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  if (listenStep) {
    listenStep(socket_.get(), backlog);
  } else if (::listen(socket_.get(), backlog) != 0) {
    fail("listen");
  }
}

Listener::~Listener() {
  join();
}

void Listener::serve(Script script, int count) {
  // Assigning to a thread that is still joinable would terminate the process.
  join();
  server_ = std::thread([this, script = std::move(script), count] {
    constexpr int kPatienceMs = 20'000;
    for (int served = 0; served < count; ++served) {
      pollfd waiting{socket_.get(), POLLIN, 0};
      // The wait starts afresh for each connection.
      if (::poll(&waiting, 1, kPatienceMs) <= 0) return;
      const UniqueFd connection{::accept(socket_.get(), nullptr, nullptr)};
      if (!connection) return;
      script(connection.get());
    }
  });
}

void Listener::join() {
  if (server_.joinable()) server_.join();
}

std::string readLine(int connection) {
  std::string line;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line;
    line.append(buffer, static_cast<std::size_t>(got));
    // Searching the newest chunk is enough, because an earlier line feed would already have
    // returned.
    if (std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) return line;
  }
}

void readUntilClosed(int connection) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

void waitUntilClosed(int connection) {
  // A hang-up is reported whatever events are asked for; unread bytes alone do not end the wait.
  pollfd watched{connection, 0, 0};
  while (::poll(&watched, 1, 20'000) < 0 && errno == EINTR) {
  }
}

void writeAll(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(connection, bytes.data(), bytes.size(), kNoSignal);
    if (put < 0 && errno == EINTR) continue;
    // A peer that has gone away just ends the step.
    if (put <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

int openDescriptors() {
  const char* listing = std::filesystem::exists("/proc/self/fd") ? "/proc/self/fd" : "/dev/fd";
  int count = 0;
  // The iterator's own descriptor may be counted too, so compare results rather than reading one
  // as exact.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(listing)) ++count;
  return count;
}

}  // namespace korvane::test
