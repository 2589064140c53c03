/*
 * Accepts Unix-socket connections on one thread and runs the test's handler for each on a thread
 * of its own; free helpers read from and write to such a socket. The accept thread polls the
 * listening socket and a wake pipe together, and a byte in that pipe ends it. The accepted count
 * is shared under the mutex, with the condition variable announcing changes.
 */
#include "fake_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane::test {

FakeListener::FakeListener(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, since the copy below includes its NUL.
  if (listenFd_ < 0 || path_.size() >= sizeof address.sun_path || pipe(wakeFd_) != 0) std::abort();
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // bind fails on a path that already exists, so a leftover socket file goes first.
  unlink(path_.c_str());
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 64) != 0) {
    std::abort();
  }
  // Started last, because serve() uses the listening socket and the wake pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeListener::~FakeListener() {
  const char stop = 'x';
  [[maybe_unused]] auto ignored = write(wakeFd_[1], &stop, 1);
  // The accept thread is joined first: it alone appends to workers_, so the loop below then walks
  // a vector that no longer changes.
  thread_.join();
  for (auto& worker : workers_) worker.join();
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
  unlink(path_.c_str());
}

void FakeListener::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = accepted_++;
    }
    changed_.notify_all();
    // Each connection on its own thread, so a stalling handler does not hold up the next one.
    workers_.emplace_back([this, fd, index] {
      handler_(fd, index);
      close(fd);
    });
  }
}

int FakeListener::waitForConnections(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also counts connections accepted before this call; after a timeout the smaller
  // count is returned.
  changed_.wait_for(lock, limit, [&] { return accepted_ >= count; });
  return accepted_;
}

int FakeListener::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::string readLine(int fd) {
  // Looks before it takes, so that nothing after the line feed is consumed; large requests are
  // read many bytes at a time, well within the shim's deadline even under emulation.
  std::string line;
  char buffer[65536];
  for (;;) {
    const ssize_t seen = recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (seen < 0 && errno == EINTR) continue;
    if (seen <= 0) return line;
    const void* end = std::memchr(buffer, '\n', static_cast<std::size_t>(seen));
    // With "ab\ncd" waiting, the line feed is at index 2 and take is 3, so "cd" stays in the
    // socket.
    const std::size_t take =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer) + 1
                       : static_cast<std::size_t>(seen);
    ssize_t got;
    do {
      got = read(fd, buffer, take);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return line;
    line.append(buffer, static_cast<std::size_t>(got));
    // A read shorter than `take` stopped before the line feed, so the loop peeks again.
    if (end != nullptr && static_cast<std::size_t>(got) == take) return line;
  }
}

void drainUntilClosed(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE.
    const ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace korvane::test
