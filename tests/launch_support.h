// Helpers for the launch tests: a scratch directory, copies of the fake interpreter, running a
// program with a controlled argv, environment, working directory and streams, and reading back
// what the fake interpreter recorded.
#pragma once

#include "support/scratch_dir.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::launchtest {

using namespace std::chrono_literals;

// Long enough for a loaded machine; only reached when something is wrong.
inline constexpr std::chrono::seconds kPatience{30};

using korvane::test::ScratchDir;

// Creates the directories leading to `path`.
void makeParents(const std::string& path);
// Copies the fake interpreter to `path` with the given mode.
void installFake(const std::string& path, mode_t mode = 0755);
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
bool exists(const std::string& path);
// The canonical path of an existing file.
std::string realPath(const std::string& path);

// "<dev> <ino> <mode>", as the fake records its streams.
std::string streamId(int fd, const char* mode);
std::string streamIdOfPath(const std::string& path, const char* mode);

struct Invocation {
  // The whole argument vector, argv[0] included; empty means a process started with argc 0.
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value entries, passed exactly as given
  std::string cwd;               // empty: the test's own
  std::string input;             // written to a pipe on stdin, which is then closed
  bool newSession = false;       // the program leads a session and process group of its own
  int passedFd = -1;             // handed to the program as its descriptor 3 as well
  std::vector<int> blocked;      // signals the program starts with blocked
  std::vector<int> ignored;      // signals the program starts with ignored
};

struct Outcome {
  pid_t pid = -1;
  int status = -1;        // as from waitpid
  bool finished = false;  // stdout and stderr ended and the process was reaped within kPatience
  std::string out;
  std::string err;
  std::string unreadInput;         // what was left in the stdin pipe after the process ended
  std::string inId, outId, errId;  // the three pipes handed over, as streamId gives them
};

// Runs `program` to its end, reading stdout and stderr until both reach end of stream.
Outcome run(const std::string& program, const Invocation& invocation);

bool exitedWith(const Outcome& outcome, int code);

// What the fake interpreter recorded about itself.
struct Record {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::string exe;
  std::string fd[3];
  long long pid = -1, pgid = -1, sid = -1;
  std::optional<std::string> input;
  std::string shared;
  // Signal and descriptor numbers, each followed by a blank: descriptors above 2 open at start,
  // signals blocked at start, signals ignored at start.
  std::string inherited, blocked, ignored;
};

std::optional<Record> readRecord(const std::string& path);
// Waits up to kPatience for the record to appear (the fake may outlive whoever started it).
std::optional<Record> awaitRecord(const std::string& path);

}  // namespace korvane::launchtest
