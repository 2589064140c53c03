/*
 * Runs a program the way a launcher would and hands back what it did, along with small file
 * helpers for setting up and inspecting such a run. Everything the child needs is prepared before
 * the fork: pipes, their identities, argument and environment pointers. The parent then collects
 * both output streams, reaps the process and looks at what stayed in the stdin pipe, in that order
 * and with one deadline over the reading and reaping. A started program may leave a record file
 * behind, which is parsed separately as length-prefixed fields. System call failures are mostly
 * thrown as runtime errors carrying errno.
 */
#include "launch_support.h"

#include "support/exec_target.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace korvane::launchtest {

namespace {

// The message ends in the number of errno, so call this directly after the failing call, before
// anything else can overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::to_string(errno));
}

// Both ends close on exec, so the started program keeps just the copies that dup2 makes on 0, 1
// and 2. A stray write end in the program would hold a stream open after it had closed its own
// stdout or stderr.
void makePipe(int fds[2]) {
  if (pipe(fds) != 0) fail("pipe");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

// The result borrows from the strings: they must outlive it and stay unchanged. The closing null
// is what execve needs, and an empty list gives just that null, which is how argc 0 is produced.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::string readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return contents;
}

// Reads what is in `fd` now, without waiting for more.
std::string drainNow(int fd) {
  // With a writer still open, an empty pipe now gives EAGAIN instead of blocking; with none it
  // gives 0. Either ends the loop below. The flag belongs to the open pipe end, so other holders
  // of it would see it too.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

}  // namespace

void makeParents(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
}

void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  makeParents(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("create " + path);
  // One write has to take the whole contents; a short count is treated as a failure and not
  // continued.
  if (write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    fail("write " + path);
  }
  close(fd);
  // It also gives the mode to a file that was there before, for which open ignores its mode
  // argument.
  chmod(path.c_str(), mode);  // whatever the umask took away
}

void installFake(const std::string& path, mode_t mode) {
  writeFile(path, readFile(FAKE_PYTHON), mode);
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then freed
  // here.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) fail("realpath " + path);
  std::string result(resolved);
  free(resolved);
  return result;
}

// Device and inode together identify the open file, so two descriptors on one pipe give the same
// text. The mode is appended as passed and not checked against the descriptor.
std::string streamId(int fd, const char* mode) {
  struct stat info {};
  if (fstat(fd, &info) != 0) fail("fstat");
  return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + mode;
}

// stat follows links, so the id is that of the file an open of this path would reach.
std::string streamIdOfPath(const std::string& path, const char* mode) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) fail("stat " + path);
  return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + mode;
}

Outcome run(const std::string& program, const Invocation& invocation) {
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  // The input is written before any reader exists, so it must fit the pipe's buffer or the write
  // below would block for good.
  if (invocation.input.size() > 4096) throw std::invalid_argument("input must fit a pipe");
  if (!invocation.input.empty() && write(in[1], invocation.input.data(), invocation.input.size()) !=
                                       static_cast<ssize_t>(invocation.input.size())) {
    fail("write stdin");
  }
  // Closed before the fork, so the child cannot inherit a write end and reads end of file right
  // after the input.
  close(in[1]);

  Outcome outcome;
  outcome.inId = streamId(in[0], "r");
  outcome.outId = streamId(out[1], "w");
  outcome.errId = streamId(err[1], "w");

  // The vectors are filled before the fork because the child should do nothing but system calls
  // until exec; allocating there could hang on a lock some other thread held at the fork.
  test::TargetCommand command = test::targetCommand(program, invocation.argv);
  std::vector<std::string> env = invocation.env;
  std::vector<char*> argv = pointers(command.argv);
  std::vector<char*> envp = pointers(env);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (invocation.newSession) setsid();
    // 126 marks a failed chdir and 127 below a failed exec. A relative program path is resolved
    // after this change of directory.
    if (!invocation.cwd.empty() && chdir(invocation.cwd.c_str()) != 0) _exit(126);
    // dup2 leaves close-on-exec off on the copy, so 0, 1 and 2 survive the exec while the original
    // pipe ends close.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Done after the standard streams, since 3 may be the number of a pipe end that had to be
    // copied first. When the descriptor already is 3, dup2 would leave its close-on-exec flag as
    // it was, so the flag is cleared explicitly.
    if (invocation.passedFd >= 0) {
      if (invocation.passedFd != 3) dup2(invocation.passedFd, 3);
      fcntl(3, F_SETFD, 0);
    }
    // Blocked signals and ignored dispositions both carry over an exec, which is why setting them
    // here reaches the program.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : invocation.blocked) sigaddset(&blocked, signal);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : invocation.ignored) sigaction(signal, &ignore, nullptr);
    execve(command.file.c_str(), argv.data(), envp.data());
    // _exit skips exit handlers and the flushing of stdio buffers, which are copies of the test's
    // own.
    _exit(127);
  }
  outcome.pid = pid;
  // While the parent held these write ends, the reads below could not see end of file.
  close(out[1]);
  close(err[1]);

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int openStreams = 2;
  while (openStreams > 0) {
    // Recomputed each round, so steady output cannot stretch the deadline. Less than a whole
    // millisecond rounds down to 0 and ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = poll(streams, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        // A hangup without data also lands here: read then returns 0 and the stream is closed. Its
        // descriptor becomes -1, which poll skips.
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --openStreams;
      }
    }
  }

  // Polled without blocking so that the deadline still holds. If reading used up the whole time,
  // this loop does not run and the process is killed below.
  bool reaped = false;
  while (!reaped && std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &outcome.status, WNOHANG);
    if (done == pid) {
      reaped = true;
    } else if (done < 0 && errno != EINTR) {
      break;
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    // The blocking wait collects the killed process, so no zombie stays for a later waitpid to
    // find.
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
  }
  // A process that ended in time still counts as unfinished if a descendant keeps stdout or stderr
  // open past the deadline.
  outcome.finished = reaped && openStreams == 0;
  for (const pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  outcome.unreadInput = drainNow(in[0]);
  close(in[0]);
  return outcome;
}

// Death by a signal matches no code, not even 0.
bool exitedWith(const Outcome& outcome, int code) {
  return WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == code;
}

// Parses entries of the form key, blank, length, line feed, value, line feed. For "arg 2\n-m\n"
// the blank is at 3 and the line feed at 5, the value is the 2 bytes from 6, byte 8 must be a line
// feed, and the next entry starts at 9. The length lets a value hold line feeds itself. A missing
// or cut-off record gives nullopt.
std::optional<Record> readRecord(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  const std::string text = readFile(path);
  Record record;
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    const size_t newline = text.find('\n', space);
    if (space == std::string::npos || newline == std::string::npos) return std::nullopt;
    const std::string key = text.substr(at, space - at);
    const size_t length = std::stoul(text.substr(space + 1, newline - space - 1));
    if (newline + 1 + length + 1 > text.size() || text[newline + 1 + length] != '\n') {
      return std::nullopt;
    }
    std::string value = text.substr(newline + 1, length);
    at = newline + 1 + length + 1;

    // arg and env collect in file order, other keys keep their last value, and unknown keys are
    // skipped.
    if (key == "arg") {
      record.args.push_back(std::move(value));
    } else if (key == "env") {
      record.env.push_back(std::move(value));
    } else if (key == "cwd") {
      record.cwd = std::move(value);
    } else if (key == "exe") {
      record.exe = std::move(value);
    } else if (key.size() == 3 && key.starts_with("fd") && key[2] >= '0' && key[2] <= '2') {
      record.fd[key[2] - '0'] = std::move(value);
    } else if (key == "pid") {
      record.pid = std::stoll(value);
    } else if (key == "pgid") {
      record.pgid = std::stoll(value);
    } else if (key == "sid") {
      record.sid = std::stoll(value);
    } else if (key == "stdin") {
      record.input = std::move(value);
    } else if (key == "shared") {
      record.shared = std::move(value);
    } else if (key == "inherited") {
      record.inherited = std::move(value);
    } else if (key == "blocked") {
      record.blocked = std::move(value);
    } else if (key == "ignored") {
      record.ignored = std::move(value);
    }
  }
  return record;
}

// Waits for the path to exist and then parses once. If the time runs out, readRecord turns the
// missing file into nullopt.
std::optional<Record> awaitRecord(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return readRecord(path);
}

}  // namespace korvane::launchtest
