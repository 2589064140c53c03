// Daemons for the channel tests: Unix-domain listeners that serve connections on a thread,
// each connection by a short script of reads and writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "fd.h"
#include "support/scratch_dir.h"

namespace korvane::test {

// A listening socket at `name` in its own scratch directory.
class Listener {
 public:
  using Script = std::function<void(int connection)>;
  // How the bound socket starts listening; the default is a plain listen with the backlog.
  using ListenStep = std::function<void(int socket, int backlog)>;

  explicit Listener(std::string_view name = "d.sock", int backlog = 16,
                    const ListenStep& listenStep = {});
  ~Listener();  // waits for the serving thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& path() const { return path_; }
  int socket() const { return socket_.get(); }

  // Accepts the next `count` connections one after another on a thread, running `script` on each
  // and closing it afterwards. Gives up when no connection comes for a long while, so that a
  // failing test ends instead of hanging.
  void serve(Script script, int count = 1);
  void join();

 private:
  ScratchDir dir_;
  std::string path_;
  UniqueFd socket_;
  std::thread server_;
};

// Script steps.
std::string readLine(int connection);  // up to and including the first line feed, or to the end
void readUntilClosed(int connection);  // drains until the other end has closed
void waitUntilClosed(int connection);  // reads nothing, returns once the other end has closed
void writeAll(int connection, std::string_view bytes);

// Descriptors open in this process right now.
int openDescriptors();

}  // namespace korvane::test
