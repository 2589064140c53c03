#include "launch.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "daemon_start.h"
#include "environment.h"
#include "install_layout.h"
#include "path_search.h"

extern char** environ;

namespace korvane {

namespace {

// posix_spawn takes argv as char* const[]; it never writes through these pointers.
char* argument(const char* text) {
  return const_cast<char*>(text);
}

struct Child {
  std::string name;     // argv[0], the interpreter name exactly as chosen
  std::string program;  // the file that runs
};

std::optional<Child> chooseInterpreter() {
  Child child{pythonBin(), {}};
  std::optional<std::string> program = findProgram(child.name);
  if (!program) return std::nullopt;
  child.program = std::move(*program);
  return child;
}

[[noreturn]] void failPassThrough() {
  _exit(1);
}

// With an absolute HOME the daemon runs in "/", so that nothing it loads or opens can come from
// the directory the hook happened to run in (the socket path does not depend on it either). A
// relative HOME, or an interpreter given by a relative path, means the working directory on
// purpose, and then the daemon keeps the shim's.
bool daemonStartsInRoot(const std::string& program) {
  const char* home = getenv("HOME");
  return home != nullptr && home[0] == '/' && program.front() == '/';
}

}  // namespace

std::string pythonBin() {
  const char* value = getenv("KORVANE_PYTHON");
  return value != nullptr && *value != '\0' ? std::string(value) : std::string("python3");
}

std::optional<std::string> findProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return searchPath(name, getenv("PATH"));
}

void execCLI(std::span<char* const> args) {
  const std::optional<Child> child = chooseInterpreter();
  if (!child) failPassThrough();

  std::vector<char*> argv;
  argv.reserve(args.size() + 4);
  argv.push_back(argument(child->name.c_str()));
  argv.push_back(argument("-m"));
  argv.push_back(argument("korvane.cli"));
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  const std::vector<char*> envp = companionEnvironment(environ, bundledCompanionDir());

  // With no file actions and no attributes the child keeps the shim's streams, session, process
  // group and signal state. A failed exec comes back from posix_spawn itself, not as a status.
  pid_t pid = 0;
  if (posix_spawn(&pid, child->program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    failPassThrough();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) failPassThrough();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failPassThrough();
}

void spawnDaemon() {
  const std::optional<Child> child = chooseInterpreter();
  if (!child) return;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // Three opens, not dups: the daemon holds none of the shim's streams, so whoever reads the
  // shim's output sees its end as soon as the shim exits. Nothing else of the shim's goes along
  // either: no other descriptor, no blocked or ignored signal.
  if (posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      (!daemonStartsInRoot(child->program) || startIn(actions, "/")) &&
      startClean(actions, attributes)) {
    char* const argv[] = {argument(child->name.c_str()), argument("-m"), argument("korvane.daemon"),
                          nullptr};
    const std::vector<char*> envp = companionEnvironment(environ, bundledCompanionDir());
    // The daemon is left to itself: whatever the start reports is dropped, and nobody waits.
    pid_t pid = 0;
    [[maybe_unused]] const int ignored =
        posix_spawn(&pid, child->program.c_str(), &actions, &attributes, argv, envp.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace korvane
