// An in-process stand-in for the companion daemon: a Unix-socket listener on a thread whose
// behaviour per connection the test scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class FakeListener {
 public:
  // Serves connection number `index` (from 0) on `fd`; the listener closes `fd` afterwards.
  using Handler = std::function<void(int fd, int index)>;

  FakeListener(std::string path, Handler handler);
  ~FakeListener();
  FakeListener(const FakeListener&) = delete;
  FakeListener& operator=(const FakeListener&) = delete;

  // Waits up to `limit` for at least `count` connections; returns how many were accepted.
  int waitForConnections(int count, std::chrono::milliseconds limit);
  int connections();

 private:
  void serve();

  std::string path_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  int accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Reads up to and including the first line feed (or to end of stream).
std::string readLine(int fd);
// Reads until the peer closes the connection.
void drainUntilClosed(int fd);
void writeAll(int fd, const std::string& bytes);

}  // namespace korvane::test
