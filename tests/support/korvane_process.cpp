/*
 * Forks and execs korvane and, for a complete run, serves its stdin, stdout and stderr from a
 * single poll loop. The command, argv and environment are built before the fork; the child then
 * only adjusts its signal disposition, limit and descriptors before the exec. The loop ends once
 * the parent's ends of all three pipes are closed, and the child is reaped after that.
 */
#include "korvane_process.h"

#include "exec_target.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvane::test {

namespace {

// The pointers refer into `strings`, which must outlive them and stay unmodified; the closing null
// marks the end of the array for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

pid_t startKorvane(const RunOptions& options, int in, int out, int err) {
  std::vector<std::string> args{KORVANE_BIN};
  args.insert(args.end(), options.args.begin(), options.args.end());
  TargetCommand command = targetCommand(KORVANE_BIN, args);
  std::vector<std::string> env = options.env;
  std::vector<char*> argv = pointers(command.argv);
  std::vector<char*> envp = pointers(env);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the test process has threads.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    if (options.addressSpace > 0) {
      const rlimit limit{options.addressSpace, options.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    // The copies that dup2 makes are not close-on-exec, so they survive the exec while the
    // close-on-exec originals vanish.
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(err >= 0 ? err : null, 2);
    execve(command.file.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio flushing copied from
    // the parent.
    _exit(127);
  }
  close(null);
  return pid;
}

int waitFor(pid_t pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

RunResult runKorvane(const RunOptions& options) {
  int in[2], out[2], err[2];
  if (!makePipe(in) || !makePipe(out) || !makePipe(err)) {
    std::abort();
  }
  // Input that never ends meets a korvane that stops reading: the write fails instead of
  // ending the test through SIGPIPE.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  RunResult result;
  result.started = std::chrono::steady_clock::now();
  const pid_t pid = startKorvane(options, in[0], out[1], err[1]);
  // The parent drops its copies of the child's ends: a write end left open here would keep the
  // reads below from ever seeing end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed stdin and drain both outputs together so that no side can block the other.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  int inFd = in[1];
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = out[0], errFd = err[0];
  char buffer[65536];
  while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
    // poll skips negative descriptors, so a closed pipe keeps its slot without waking the loop.
    pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && fds[0].revents) {
      const ssize_t put = write(inFd, options.input.data() + fed, options.input.size() - fed);
      if (put > 0) fed += static_cast<std::size_t>(put);
      // EAGAIN and EINTR leave `fed` as it is for the next round; another error, such as EPIPE,
      // counts the input as finished so that the pipe is closed below.
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
        fed = options.input.size();
      } else if (options.endlessInput && fed == options.input.size()) {
        // Back at 0, `fed` misses the check below, so the pipe stays open until a write fails.
        fed = 0;
      }
      if (fed == options.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    int* outputs[2] = {&outFd, &errFd};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (*outputs[i] < 0 || !fds[i + 1].revents) continue;
      const ssize_t got = read(*outputs[i], buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(*outputs[i]);
        *outputs[i] = -1;
      }
    }
  }
  result.status = waitFor(pid);
  result.elapsed = std::chrono::steady_clock::now() - result.started;
  sigaction(SIGPIPE, &saved, nullptr);
  return result;
}

}  // namespace korvane::test
