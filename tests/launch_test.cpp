// The launch pieces in process: lexical cleaning as PATH candidates need it, the environment handed
// to children, and starting the daemon without waiting for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "environment.h"
#include "launch.h"
#include "launch_support.h"
#include "lexical_path.h"

// POSIX leaves the declaration of environ to the program. CraftedEnvironment below replaces its
// value.
extern char** environ;

namespace korvane {
namespace {

using launchtest::Record;
using launchtest::ScratchDir;

// The cleaning is purely textual, so none of these paths has to exist. At the root ".." has
// nowhere to go and vanishes, while a relative path keeps the ones it cannot cancel: in
// "a/../../python3" the first cancels "a" and the second stays, giving "../python3". An empty
// result becomes ".", and names such as "..." or "..b" are ordinary elements.
TEST(CleanPath, DropsEmptyAndDotElementsAndFoldsDotDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/python3", "/usr/bin/python3"},
      {"/usr//bin///python3", "/usr/bin/python3"},
      {"/usr/./bin/./python3", "/usr/bin/python3"},
      {"/usr/bin/../lib/python3", "/usr/lib/python3"},
      {"/usr/bin/", "/usr/bin"},
      {"/../python3", "/python3"},
      {"/a/b/../../../python3", "/python3"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"./python3", "python3"},
      {"python3", "python3"},
      {"../python3", "../python3"},
      {"../../python3", "../../python3"},
      {"a/../../python3", "../python3"},
      {"a/b/../../python3", "python3"},
      {"./", "."},
      {".", "."},
      {"..", ".."},
      {"a/..", "."},
      {"", "."},
      {"a/.../python3", "a/.../python3"},
      {"a/..b/python3", "a/..b/python3"},
      {"/bin/python3 -S", "/bin/python3 -S"},
  };
  for (const auto& [path, cleaned] : cases) {
    EXPECT_EQ(cleanPath(path), cleaned) << "cleanPath(\"" << path << "\")";
  }
}

std::vector<std::string> strings(const std::vector<char*>& pointers) {
  EXPECT_FALSE(pointers.empty());
  EXPECT_EQ(pointers.back(), nullptr);
  std::vector<std::string> result;
  // The bound leaves out the closing null, from which no string may be built.
  for (size_t i = 0; i + 1 < pointers.size(); ++i) result.emplace_back(pointers[i]);
  return result;
}

// Takes its entries by value because the pointers lead into them. strings() copies the result
// before they go away.
std::vector<std::string> unique(std::vector<std::string> entries) {
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return strings(uniqueEnvironment(envp.data()));
}

// The surviving entry keeps the position of its last occurrence, not its first: NAME=a, X=1,
// NAME=b gives X=1, NAME=b.
TEST(UniqueEnvironment, KeepsEachNameOnceWithItsLastValue) {
  using V = std::vector<std::string>;
  EXPECT_EQ(unique({}), V{});
  EXPECT_EQ(unique({"B=1", "A=2", "C=3"}), (V{"B=1", "A=2", "C=3"})) << "order kept";
  EXPECT_EQ(unique({"NAME=a", "X=1", "NAME=b"}), (V{"X=1", "NAME=b"}));
  EXPECT_EQ(unique({"N=a", "N=b", "N=c"}), (V{"N=c"}));
  EXPECT_EQ(unique({"N=x", "N="}), (V{"N="})) << "an empty last value still wins";
  EXPECT_EQ(unique({"A=1", "AB=2", "A=3"}), (V{"AB=2", "A=3"})) << "names, not prefixes";
  EXPECT_EQ(unique({"A=1=2", "A=3=4"}), (V{"A=3=4"})) << "the name ends at the first '='";
  EXPECT_EQ(unique({"BARE", "BARE=1", "BARE", "OTHER"}), (V{"BARE", "OTHER"}))
      << "an entry without '=' is all name";
  EXPECT_EQ(unique({"=x", "=y"}), (V{"=y"}));
}

// The caller's entries for the two added names are dropped wherever they stand, with or without a
// value, and the new ones follow at the end in a fixed order.
TEST(CompanionEnvironment, EndsInPythonSafePathSetToOne) {
  using V = std::vector<std::string>;
  const auto companion = [](V entries) {
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return strings(companionEnvironment(envp.data()));
  };
  const std::string version = "KORVANE_SHIM_VERSION=" KORVANE_VERSION;
  EXPECT_EQ(companion({}), (V{version, "PYTHONSAFEPATH=1"}));
  EXPECT_EQ(companion({"A=1", "A=2"}), (V{"A=2", version, "PYTHONSAFEPATH=1"}));
  EXPECT_EQ(companion({"PYTHONSAFEPATH=0", "B=1"}), (V{"B=1", version, "PYTHONSAFEPATH=1"}));
  EXPECT_EQ(companion({"PYTHONSAFEPATH", "PYTHONSAFEPATH="}), (V{version, "PYTHONSAFEPATH=1"}));
  EXPECT_EQ(companion({"KORVANE_SHIM_VERSION=0.0.1", "C=1"}),
            (V{"C=1", version, "PYTHONSAFEPATH=1"}))
      << "the caller cannot name another version";
}

// What posix_spawn must do for execCLI to decide on a failed start: report it to the caller.
TEST(PosixSpawn, ReportsAFailedExecToTheCaller) {
  const ScratchDir dir;
  // Executable, but with neither a binary header nor a "#!" line, so the kernel refuses it. This
  // checks that posix_spawn reports that as well and does not hand the file to a shell.
  launchtest::writeFile(dir.at("no-interpreter-line"), "exit 0\n", 0755);
  for (const std::string& program : {dir.at("missing"), dir.at("no-interpreter-line")}) {
    char* const argv[] = {const_cast<char*>("x"), nullptr};
    pid_t pid = -1;
    EXPECT_NE(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0) << program;
  }
  int status = 0;
  // waitpid on -1 gives ECHILD only when the process has no children at all, so a test that leaves
  // one unreaped would break this check.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a failed start leaves no child";
  EXPECT_EQ(errno, ECHILD);
}

// Swaps in a crafted environment for the length of a test.
class CraftedEnvironment {
 public:
  // The pointers are taken only after the entries have reached their final place, and neither
  // vector changes afterwards, since environ points straight into them.
  explicit CraftedEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
    saved_ = environ;
    environ = pointers_.data();
  }
  ~CraftedEnvironment() { environ = saved_; }
  // A copy would restore environ a second time when it was destroyed.
  CraftedEnvironment(const CraftedEnvironment&) = delete;
  CraftedEnvironment& operator=(const CraftedEnvironment&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** saved_ = nullptr;
};

TEST(SpawnDaemon, ReturnsAtOnceWithTheDaemonOnTheNullDevice) {
  const ScratchDir dir;
  launchtest::installFake(dir.at("bin/interpreter"));
  const std::string record = dir.at("record");
  // Kept outside the block so that the real environment is back before the checks, which may leave
  // the test early.
  std::optional<Record> ran;
  {
    // DUP appears twice to show that the daemon gets the cleaned environment, and the interpreter
    // is named by its full path because PATH leads nowhere.
    const CraftedEnvironment env({"KORVANE_PYTHON=" + dir.at("bin/interpreter"),
                                  "FAKE_PYTHON_RECORD=" + record, "FAKE_PYTHON_SLEEP=1",
                                  "FAKE_PYTHON_PROBE=1", "DUP=first", "PATH=/nonexistent",
                                  "DUP=last"});
    // The fake sleeps until killed: returning at all shows nobody waits for it.
    spawnDaemon();
    ran = launchtest::awaitRecord(record);
  }
  ASSERT_TRUE(ran.has_value());
  const pid_t pid = static_cast<pid_t>(ran->pid);
  int status = 0;
  // 0 means a child that has not ended; -1 would mean the recorded pid is not our child.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the daemon still runs";
  kill(pid, SIGKILL);
  // Reaped here because the next test expects this process to have no children.
  waitpid(pid, &status, 0);

  EXPECT_EQ(ran->args,
            (std::vector<std::string>{dir.at("bin/interpreter"), "-m", "korvane.daemon"}));
  EXPECT_EQ(ran->fd[0], launchtest::streamIdOfPath("/dev/null", "r"));
  EXPECT_EQ(ran->fd[1], launchtest::streamIdOfPath("/dev/null", "w"));
  EXPECT_EQ(ran->fd[2], launchtest::streamIdOfPath("/dev/null", "w"));
  EXPECT_EQ(ran->shared, "no");
  // The daemon stays in the caller's process group and session.
  EXPECT_EQ(ran->pgid, getpgrp());
  EXPECT_EQ(ran->sid, getsid(0));
  // The order counts too: DUP=last stands where its last occurrence was, after PATH, and the two
  // added names close the list.
  EXPECT_EQ(ran->env,
            (std::vector<std::string>{
                "KORVANE_PYTHON=" + dir.at("bin/interpreter"), "FAKE_PYTHON_RECORD=" + record,
                "FAKE_PYTHON_SLEEP=1", "FAKE_PYTHON_PROBE=1", "PATH=/nonexistent", "DUP=last",
                "KORVANE_SHIM_VERSION=" KORVANE_VERSION, "PYTHONSAFEPATH=1"}));
}

TEST(SpawnDaemon, AFailedStartReturnsAndLeavesNothingBehind) {
  const ScratchDir dir;
  // The script has no "#!" line, so only a shell fallback could run it, and its trace would be the
  // file shell-ran.
  launchtest::writeFile(dir.at("bin/python3"), "touch " + dir.at("shell-ran") + "\n", 0755);
  // One interpreter path does not exist. The other is a bare name for which PATH offers nothing
  // but the script above.
  for (const std::string& interpreter : {dir.at("missing/python3"), std::string("python3")}) {
    SCOPED_TRACE(interpreter);
    const CraftedEnvironment env({"KORVANE_PYTHON=" + interpreter, "PATH=" + dir.at("bin")});
    spawnDaemon();
    int status = 0;
    // Neither a running child nor a zombie may remain.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_FALSE(launchtest::exists(dir.at("shell-ran")));
}

}  // namespace
}  // namespace korvane
