// Runs the real korvane binary as a child process with a chosen argv, environment and stdio.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace korvane::test {

struct RunResult {
  int status = -1;  // as from waitpid
  std::string out;
  std::string err;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration elapsed{};
};

struct RunOptions {
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // NAME=value entries, exactly as given
  std::string input;              // written to stdin, which is then closed
  bool endlessInput = false;      // `input` written again and again until korvane stops reading
  std::size_t addressSpace = 0;   // korvane's RLIMIT_AS in bytes; 0 leaves the limit alone
};

// Runs korvane to completion, feeding `input` and collecting stdout and stderr.
RunResult runKorvane(const RunOptions& options);

// Starts korvane with the given descriptors as its stdin/stdout/stderr (-1: /dev/null).
// SIGPIPE is reset to its default disposition in the child.
pid_t startKorvane(const RunOptions& options, int in, int out, int err);

// Waits for `pid` and returns its waitpid status.
int waitFor(pid_t pid);

// A pipe whose ends are closed on exec, so that a child holds only the end it is given.
bool makePipe(int fds[2]);

bool exitedWith(int status, int code);

}  // namespace korvane::test
