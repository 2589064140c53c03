// The korvane binary end to end: which road each command line takes, the exit statuses, how the
// interpreter is found, and what the companion processes get (argv, environment, streams,
// working directory, session). A fake interpreter stands in for Python and records all of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch_support.h"
#include "support/exec_target.h"

namespace korvane::launchtest {
namespace {

// The whole of standard error on the usage road, line feed included; it is compared for equality,
// so one extra byte from the shim fails the test.
const std::string kUsage = "usage: korvane <command>\n";

// The head is taken by value and grown, so the caller's vector stays as it was. Order is kept:
// concat({"a"}, {"b", "c"}) gives a, b, c, and the argument and environment comparisons below
// depend on that order.
std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A scratch directory with the fake installed as bin/python3 and an empty home.
class Sandbox {
 public:
  // dir is a member and so exists before this body runs. No record file is created here: its
  // absence after a run is how the tests tell that no interpreter got as far as recording.
  Sandbox() {
    installFake(dir.at("bin/python3"));
    std::filesystem::create_directories(dir.at("home"));
  }

  // The fake writes under another name and renames, so a file at this path is a complete record. A
  // later run in the same sandbox replaces it.
  std::string record() const { return dir.at("record"); }

  // PATH with the fake, a HOME without a daemon socket, and where the fake should record.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    // The extra entries go last, so env({"A=1"}) ends with A=1. A name repeated in extra therefore
    // comes after the base entry of that name.
    return concat(
        {"PATH=" + dir.at("bin"), "HOME=" + dir.at("home"), "FAKE_PYTHON_RECORD=" + record()},
        extra);
  }

  // The given environment is the whole one: nothing of the sandbox is added to it. Callers pass
  // env() for the usual setting, or their own list when a variable such as PATH has to be missing.
  Outcome korvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& input = "") const {
    Invocation invocation;
    invocation.argv = concat({"korvane"}, args);
    invocation.env = env;
    invocation.input = input;
    return run(KORVANE_BIN, invocation);
  }

  ScratchDir dir;
};

// What a companion process finds in its environment when korvane was given `env`: the same,
// with the shim's version and PYTHONSAFEPATH=1 last in place of any values of their own.
std::vector<std::string> companionEnvironment(const std::vector<std::string>& env) {
  // The result is compared as an ordered vector. From A=1 and PYTHONSAFEPATH=0, if
  // targetEnvironment leaves them alone, it is A=1, the shim's version, PYTHONSAFEPATH=1. This
  // function does not fold repeated names itself, and the tests that use it pass each name once.
  std::vector<std::string> expected;
  for (const std::string& entry : test::targetEnvironment(env)) {
    // The equals sign is part of the prefix, so a longer name that merely begins the same way is
    // kept.
    if (!entry.starts_with("PYTHONSAFEPATH=") && !entry.starts_with("KORVANE_SHIM_VERSION=")) {
      expected.push_back(entry);
    }
  }
  expected.push_back("KORVANE_SHIM_VERSION=" KORVANE_VERSION);
  expected.push_back("PYTHONSAFEPATH=1");
  return expected;
}

// The full argv expected of the command-line module: cliArgs("python3", {"status"}) is python3,
// -m, korvane.cli, status. The first element varies because an interpreter named by KORVANE_PYTHON
// gets that spelling as its argv[0].
std::vector<std::string> cliArgs(const std::string& argv0, const std::vector<std::string>& args) {
  return concat({argv0, "-m", "korvane.cli"}, args);
}

// --- routing ---

enum class Road { Usage, Hook, PassThrough };

struct RoutingRow {
  const char* label;
  std::vector<std::string> argv;  // the whole vector, argv[0] included
  Road road;
};

// A hook word counts only as an exact argv[1]: a change of case, a missing or added letter, or a
// blank or line feed beside it sends the line to the module instead. Arguments after a hook word
// do not change the road. Usage is left for a vector with fewer than two elements; an empty word
// is still a word and is passed on.
TEST(Routing, EachCommandLineTakesItsRoad) {
  const std::vector<RoutingRow> rows = {
      {"no argument", {"korvane"}, Road::Usage},
      {"an argv with no element at all", {}, Road::Usage},
      {"argv[0] is never the command word", {"check"}, Road::Usage},
      {"empty word", {"korvane", ""}, Road::PassThrough},
      {"Check", {"korvane", "Check"}, Road::PassThrough},
      {"CHECK", {"korvane", "CHECK"}, Road::PassThrough},
      {"chec", {"korvane", "chec"}, Road::PassThrough},
      {"checks", {"korvane", "checks"}, Road::PassThrough},
      {"check and a blank in one argument", {"korvane", "check x"}, Road::PassThrough},
      {"check with a trailing line feed", {"korvane", "check\n"}, Road::PassThrough},
      {"blank before end", {"korvane", " end"}, Road::PassThrough},
      {"capture with a trailing blank", {"korvane", "capture "}, Road::PassThrough},
      {"--help", {"korvane", "--help"}, Road::PassThrough},
      {"-h", {"korvane", "-h"}, Road::PassThrough},
      {"word and arguments in order",
       {"korvane", "status", "--json", "b c", "", "status"},
       Road::PassThrough},
      {"check", {"korvane", "check"}, Road::Hook},
      {"capture", {"korvane", "capture"}, Road::Hook},
      {"end", {"korvane", "end"}, Road::Hook},
      {"check followed by arguments", {"korvane", "check", "status", "--help"}, Road::Hook},
  };
  // The input must not be empty: what is left of it after the run shows whether anything consumed
  // standard input.
  const std::string input = "{\"tool\":\"Bash\"}";
  for (const RoutingRow& row : rows) {
    SCOPED_TRACE(row.label);
    // An emulator always passes its program an argv[0].
    if (row.argv.empty() && test::targetIsEmulated()) continue;
    // A new sandbox for each row keeps records apart. A hook run may start a daemon that writes
    // its record after korvane has exited, and in a shared directory that late record could be
    // taken for the next row's.
    const Sandbox sandbox;
    Invocation invocation;
    invocation.argv = row.argv;
    invocation.env = sandbox.env();
    invocation.input = input;
    const Outcome outcome = run(KORVANE_BIN, invocation);
    ASSERT_TRUE(outcome.finished);
    // Read once, without waiting. On the pass-through road the module has finished before korvane
    // exits, so its record is already there; on the hook road it may or may not be, and both are
    // accepted below.
    const std::optional<Record> record = readRecord(sandbox.record());

    switch (row.road) {
      case Road::Usage:
        EXPECT_TRUE(exitedWith(outcome, 1));
        EXPECT_EQ(outcome.err, kUsage);
        EXPECT_EQ(outcome.out, "");
        // The usage road must leave the input untouched, so all of it is still unread.
        EXPECT_EQ(outcome.unreadInput, input);
        EXPECT_FALSE(record.has_value());
        break;
      case Road::PassThrough: {
        EXPECT_TRUE(exitedWith(outcome, 0));
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.unreadInput, input) << "the shim itself reads nothing";
        ASSERT_TRUE(record.has_value());
        // Everything after argv[0] must be forwarded. For the empty word this is a vector with one
        // empty string, not an empty vector, so a dropped empty argument would show. The
        // pass-through rows all have at least two elements, which keeps begin() + 1 within range.
        const std::vector<std::string> words(row.argv.begin() + 1, row.argv.end());
        EXPECT_EQ(record->args, cliArgs("python3", words));
        break;
      }
      case Road::Hook:
        EXPECT_TRUE(exitedWith(outcome, 0));
        EXPECT_EQ(outcome.err, "");
        // The fake may have been started as the daemon, but never as the command-line module.
        if (record) {
          EXPECT_EQ(record->args, (std::vector<std::string>{"python3", "-m", "korvane.daemon"}));
        }
        break;
    }
  }
}

// --- exit statuses ---

struct ExitRow {
  const char* label;
  // Added after the settings for the fake's output, to choose how the module ends or to name an
  // interpreter that does not exist.
  std::vector<std::string> env;
  int status;
  // Decides three expectations together: the module's text on standard output, its text on
  // standard error, and whether a record exists.
  bool moduleRuns;
};

// The module's own failure status is not handed on: 3 and 255 both become 1, and so does death by
// a signal. In the last row a working python3 is still on PATH, so status 1 there also shows that
// a missing KORVANE_PYTHON does not fall back to the search.
TEST(ExitStatus, FollowsTheModuleAndIsOneForEveryFailure) {
  const std::vector<ExitRow> rows = {
      {"module exits 0", {"FAKE_PYTHON_EXIT=0"}, 0, true},
      {"module exits 3", {"FAKE_PYTHON_EXIT=3"}, 1, true},
      {"module exits 255", {"FAKE_PYTHON_EXIT=255"}, 1, true},
      {"module killed by SIGTERM", {"FAKE_PYTHON_SIGNAL=15"}, 1, true},
      {"module killed by SIGKILL", {"FAKE_PYTHON_SIGNAL=9"}, 1, true},
      {"interpreter not found", {"KORVANE_PYTHON=/nonexistent/python3"}, 1, false},
  };
  for (const ExitRow& row : rows) {
    SCOPED_TRACE(row.label);
    const Sandbox sandbox;
    // The fake writes both texts and its record before it kills itself or exits, so the rows that
    // end by a signal can expect the same output and record as the others.
    const Outcome outcome = sandbox.korvane(
        {"status"},
        sandbox.env(concat({"FAKE_PYTHON_STDOUT=module out\n", "FAKE_PYTHON_STDERR=module err\n"},
                           row.env)));
    ASSERT_TRUE(outcome.finished);
    // A signal that ended the module must appear as an ordinary exit of korvane, not as korvane
    // dying by a signal too. The exit status in the message below has a meaning only in that case.
    EXPECT_TRUE(WIFEXITED(outcome.status));
    EXPECT_TRUE(exitedWith(outcome, row.status)) << "status " << WEXITSTATUS(outcome.status);
    // The shim adds nothing of its own to either stream.
    EXPECT_EQ(outcome.out, row.moduleRuns ? "module out\n" : "");
    EXPECT_EQ(outcome.err, row.moduleRuns ? "module err\n" : "");
    EXPECT_EQ(readRecord(sandbox.record()).has_value(), row.moduleRuns);
  }
}

// --- finding the interpreter ---

struct FileSpec {
  // NotExecutable is the fake itself with mode 0644, so permission is the one thing that
  // disqualifies it. Text is the opposite: mode 0755, but contents that the system cannot execute
  // directly.
  enum Kind { Fake, NotExecutable, Directory, Symlink, Text };
  std::string path;  // under the scratch directory
  Kind kind;
  std::string detail;  // Symlink: the target; Text: the contents ("@" stands for the scratch dir)
};

struct PathRow {
  const char* label;
  std::vector<FileSpec> files;
  // No value leaves KORVANE_PYTHON out of the environment, while an empty string sets it to
  // nothing. The rows need both, and path makes the same distinction for PATH.
  std::optional<std::string> korvanePython;  // "@" stands for the scratch directory
  std::optional<std::string> path;
  std::string cwd;                 // under the scratch directory
  std::optional<std::string> ran;  // the file that runs, under the scratch directory; none: exit 1
  // The argv[0] the interpreter should see, with "@" expanded. A program found through PATH gets
  // the name that was searched for, not the path where it was found, hence the default.
  std::string argv0 = "python3";
  std::string mustNotExist = "";  // under the scratch directory
};

// The search resumes after the inserted root, so an "@" inside the root itself is not expanded
// again. With root /t, "@/b:@/a" first becomes "/t/b:@/a", then "/t/b:/t/a".
std::string expand(std::string text, const std::string& root) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
    text.replace(at, 1, root);
  }
  return text;
}

// Parents are made first, so a row may list nested paths without listing their directories. A
// failed ASSERT leaves this function only; the calling test goes on with its row.
void createFile(const FileSpec& spec, const ScratchDir& dir) {
  const std::string path = dir.at(spec.path);
  makeParents(path);
  switch (spec.kind) {
    case FileSpec::Fake:
      installFake(path);
      break;
    case FileSpec::NotExecutable:
      installFake(path, 0644);
      break;
    case FileSpec::Directory:
      std::filesystem::create_directories(path);
      break;
    case FileSpec::Symlink:
      // The target is stored as written, without expanding "@", and need not exist, which is what
      // makes the dangling row possible. A relative target counts from the link's own directory:
      // "../real/interpreter" in a/python3 leads to real/interpreter.
      ASSERT_EQ(symlink(spec.detail.c_str(), path.c_str()), 0) << path;
      break;
    case FileSpec::Text:
      writeFile(path, expand(spec.detail, dir.path()), 0755);
      break;
  }
}

TEST(InterpreterSearch, FollowsEveryRule) {
  using F = FileSpec;
  // Fields are given in declaration order: files, KORVANE_PYTHON, PATH, working directory, the
  // file that runs, argv[0], the file that must not appear. Several failing rows keep a usable
  // fake in reach, so a wrong fallback shows as a run. With PATH ":@/a" in w, the empty entry hits
  // w/python3 and the search ends with status 1 although a/python3 would work; with "rel::.:@/a"
  // no relative entry hits, so a/python3 runs.
  const std::vector<PathRow> rows = {
      {"KORVANE_PYTHON unset: python3 on PATH",
       {{"a/python3", F::Fake, ""}},
       std::nullopt,
       "@/a",
       "",
       "a/python3"},
      {"KORVANE_PYTHON empty counts as unset",
       {{"a/python3", F::Fake, ""}},
       "",
       "@/a",
       "",
       "a/python3"},
      {"absolute KORVANE_PYTHON runs without PATH, argv[0] as set",
       {{"a/python3", F::Fake, ""}, {"b/py", F::Fake, ""}},
       "@/b/py",
       "@/a",
       "",
       "b/py",
       "@/b/py"},
      {"absolute KORVANE_PYTHON with PATH unset",
       {{"b/py", F::Fake, ""}},
       "@/b/py",
       std::nullopt,
       "",
       "b/py",
       "@/b/py"},
      {"absolute KORVANE_PYTHON is not cleaned for argv[0]",
       {{"b/py", F::Fake, ""}},
       "@/b/./py",
       "@/a",
       "",
       "b/py",
       "@/b/./py"},
      {"relative KORVANE_PYTHON with a slash is taken from the working directory",
       {{"a/python3", F::Fake, ""}, {"w/tools/py", F::Fake, ""}, {"tools/py", F::Fake, ""}},
       "tools/py",
       "@/a",
       "w",
       "w/tools/py",
       "tools/py"},
      {"a name with a blank and an option is one program name",
       {{"a/python3", F::Fake, ""}, {"a/python3 -S", F::Fake, ""}},
       "python3 -S",
       "@/a",
       "",
       "a/python3 -S",
       "python3 -S"},
      {"a name with a blank and an option that no file has",
       {{"a/python3", F::Fake, ""}},
       "python3 -S",
       "@/a",
       "",
       std::nullopt},
      {"a name with a slash that does not exist",
       {{"a/python3", F::Fake, ""}},
       "@/missing/python3",
       "@/a",
       "",
       std::nullopt},
      {"empty first entry finds python3 in the working directory: refused, later entry not tried",
       {{"w/python3", F::Fake, ""}, {"a/python3", F::Fake, ""}},
       std::nullopt,
       ":@/a",
       "w",
       std::nullopt},
      {"'.' entry hit refused",
       {{"w/python3", F::Fake, ""}, {"a/python3", F::Fake, ""}},
       std::nullopt,
       ".:@/a",
       "w",
       std::nullopt},
      {"relative entry hit refused",
       {{"w/rel/python3", F::Fake, ""}, {"a/python3", F::Fake, ""}},
       std::nullopt,
       "rel:@/a",
       "w",
       std::nullopt},
      {"empty last entry reached with a hit in the working directory",
       {{"w/python3", F::Fake, ""}, {"a/other", F::Fake, ""}},
       std::nullopt,
       "@/a:",
       "w",
       std::nullopt},
      {"relative entries without a hit do not stop the search",
       {{"w/x", F::Directory, ""}, {"a/python3", F::Fake, ""}},
       std::nullopt,
       "rel::.:@/a",
       "w",
       "a/python3"},
      {"PATH unset", {{"w/python3", F::Fake, ""}}, std::nullopt, std::nullopt, "w", std::nullopt},
      {"PATH empty", {{"w/python3", F::Fake, ""}}, std::nullopt, "", "w", std::nullopt},
      // The entry names the fake itself, so "<entry>/." and "<entry>/x/.." clean to an executable.
      {"the name '.' is never found",
       {{"a/python3", F::Fake, ""}},
       ".",
       "@/a/python3",
       "",
       std::nullopt},
      {"the name '..' is never found",
       {{"a/python3", F::Fake, ""}},
       "..",
       "@/a/python3/x",
       "",
       std::nullopt},
      {"a directory named python3 is skipped",
       {{"a/python3", F::Directory, ""}, {"b/python3", F::Fake, ""}},
       std::nullopt,
       "@/a:@/b",
       "",
       "b/python3"},
      {"a file without execute permission is skipped",
       {{"a/python3", F::NotExecutable, ""}, {"b/python3", F::Fake, ""}},
       std::nullopt,
       "@/a:@/b",
       "",
       "b/python3"},
      {"a symbolic link is followed",
       {{"real/interpreter", F::Fake, ""}, {"a/python3", F::Symlink, "../real/interpreter"}},
       std::nullopt,
       "@/a",
       "",
       "real/interpreter"},
      {"a symbolic link to a directory is skipped",
       {{"d", F::Directory, ""}, {"a/python3", F::Symlink, "../d"}, {"b/python3", F::Fake, ""}},
       std::nullopt,
       "@/a:@/b",
       "",
       "b/python3"},
      {"a dangling symbolic link is skipped",
       {{"a/python3", F::Symlink, "../nowhere"}, {"b/python3", F::Fake, ""}},
       std::nullopt,
       "@/a:@/b",
       "",
       "b/python3"},
      {"the first qualifying entry wins",
       {{"a/python3", F::Fake, ""}, {"b/python3", F::Fake, ""}},
       std::nullopt,
       "@/b:@/a",
       "",
       "b/python3"},
      // top/link points at top/deep/inner: the system would take link/.. to top/deep.
      {"'..' in an entry folds with the element before it, not through the link",
       {{"top/python3", F::Fake, ""},
        {"top/deep/python3", F::Fake, ""},
        {"top/deep/inner", F::Directory, ""},
        {"top/link", F::Symlink, "deep/inner"}},
       std::nullopt,
       "@/top/link/..",
       "",
       "top/python3"},
      {"an executable without '#!' is not handed to a shell",
       {{"a/python3", F::Text, "touch @/shell-ran\n"}},
       std::nullopt,
       "@/a",
       "",
       std::nullopt,
       "python3",
       "shell-ran"},
  };
  for (const PathRow& row : rows) {
    SCOPED_TRACE(row.label);
    // A bare scratch directory instead of a Sandbox, which would bring its own bin/python3 and
    // always set PATH. Each row has to decide alone which files and variables exist.
    ScratchDir dir;
    for (const FileSpec& spec : row.files) createFile(spec, dir);
    const std::string record = dir.at("record");
    std::vector<std::string> env = {"FAKE_PYTHON_RECORD=" + record};
    // Added only when the row has a value, so unset and empty stay different cases.
    if (row.korvanePython)
      env.push_back("KORVANE_PYTHON=" + expand(*row.korvanePython, dir.path()));
    if (row.path) env.push_back("PATH=" + expand(*row.path, dir.path()));

    Invocation invocation;
    invocation.argv = {"korvane", "status"};
    invocation.env = env;
    // A named working directory is not created here: it must already exist as the parent of one of
    // the row's files, as w does through w/python3.
    invocation.cwd = row.cwd.empty() ? dir.path() : dir.at(row.cwd);
    const Outcome outcome = run(KORVANE_BIN, invocation);
    ASSERT_TRUE(outcome.finished);
    // Both streams must be empty in every row, failures included: an interpreter that is refused
    // or not found is reported by the exit status alone.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");

    const std::optional<Record> ran = readRecord(record);
    if (!row.ran) {
      EXPECT_TRUE(exitedWith(outcome, 1));
      // The message is evaluated only when the expectation fails, that is when a record exists, so
      // the empty optional is not dereferenced.
      EXPECT_FALSE(ran.has_value()) << "ran " << ran->exe;
    } else {
      EXPECT_TRUE(exitedWith(outcome, 0));
      ASSERT_TRUE(ran.has_value());
      // The fake records the resolved path of its own executable, so the expected path is resolved
      // as well. This tells which of several identical fakes ran, and for a link it names the
      // target.
      EXPECT_EQ(ran->exe, realPath(dir.at(*row.ran)));
      EXPECT_EQ(ran->args, cliArgs(expand(row.argv0, dir.path()), {"status"}));
    }
    // The row without "#!" holds a touch command. If the failed start were retried through a
    // shell, that command would leave this file behind even though the exit status might look
    // right.
    if (!row.mustNotExist.empty()) {
      EXPECT_FALSE(exists(dir.at(row.mustNotExist)));
    }
  }
}

// --- what the command-line module gets ---

TEST(PassThrough, EnvironmentIsTheShimsWithPythonSafePath) {
  const Sandbox sandbox;
  // The first list must come through unchanged: an empty value, an equals sign inside a value,
  // blanks, an entry with no equals sign and a byte that is not UTF-8. In the other two the
  // caller's PYTHONSAFEPATH, and in the last also its shim version, give way to the shim's own
  // values at the end.
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {"EMPTY=", "EQUALS=a=b", "SPACES= x ", "NOEQUALS", "LANG=C.UTF-8", "Z=\xff"},
           {"PYTHONSAFEPATH=", "A=1"},
           {"PYTHONSAFEPATH=0", "KORVANE_SHIM_VERSION=9.9.9"}}) {
    const std::vector<std::string> env = sandbox.env(extra);
    SCOPED_TRACE(env.back());
    const Outcome outcome = sandbox.korvane({"status"}, env);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(exitedWith(outcome, 0));
    const std::optional<Record> record = readRecord(sandbox.record());
    ASSERT_TRUE(record.has_value());
    // Compares order as well as content, so moving an entry fails just as losing one does.
    EXPECT_EQ(record->env, companionEnvironment(env));
  }
}

// An installed shim, PREFIX/bin/korvane, puts the companion installed beside it,
// PREFIX/lib/korvane/python, first on the companion's PYTHONPATH, also when it is run through a
// link; without the package there (a build tree, a bare copy) the environment stays the caller's.
TEST(PassThrough, AnInstalledShimFindsTheCompanionBesideIt) {
  const Sandbox sandbox;
  const std::string prefix = sandbox.dir.at("prefix");
  const std::string bundled = prefix + "/lib/korvane/python";
  std::filesystem::create_directories(prefix + "/bin");
  std::filesystem::copy_file(KORVANE_BIN, prefix + "/bin/korvane");
  // The link is to the directory, so the path used, linked/korvane, has no lib/korvane/python
  // beside its own bin. The companion is found only if the shim resolves the link to
  // prefix/bin/korvane before looking around.
  std::filesystem::create_directory_symlink(prefix + "/bin", sandbox.dir.at("linked"));
  struct Row {
    const char* label;
    bool packagePresent;
    std::string shim;
    std::vector<std::string> extra;
    std::string expected;  // the PYTHONPATH entry, or "" for none
  };
  // The row without the package has to come first: the package file is written into the shared
  // prefix by the second row and is not removed afterwards.
  const std::vector<Row> rows = {
      {"no package beside it", false, prefix + "/bin/korvane", {}, ""},
      {"package beside it", true, prefix + "/bin/korvane", {}, "PYTHONPATH=" + bundled},
      {"through a link", true, sandbox.dir.at("linked/korvane"), {}, "PYTHONPATH=" + bundled},
      {"caller's entries follow",
       true,
       prefix + "/bin/korvane",
       {"PYTHONPATH=/a:/b"},
       "PYTHONPATH=" + bundled + ":/a:/b"},
      {"an empty one adds nothing",
       true,
       prefix + "/bin/korvane",
       {"PYTHONPATH="},
       "PYTHONPATH=" + bundled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.packagePresent) writeFile(bundled + "/korvane/__init__.py", "");
    Invocation invocation;
    // argv[0] is a bare name in every row and no korvane lies in the sandbox's PATH, so the shim
    // cannot learn its location from either of them.
    invocation.argv = {"korvane", "status"};
    invocation.env = sandbox.env(row.extra);
    const Outcome outcome = run(row.shim, invocation);
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(exitedWith(outcome, 0));
    const std::optional<Record> record = readRecord(sandbox.record());
    ASSERT_TRUE(record.has_value());
    // All PYTHONPATH entries are collected, not just the first, so a second one left beside the
    // shim's would fail the comparison. The caller's "/a:/b" must end up behind the bundled
    // directory in the same entry, and an empty value must not leave a trailing colon.
    std::vector<std::string> paths;
    for (const std::string& entry : record->env) {
      if (entry.starts_with("PYTHONPATH=")) paths.push_back(entry);
    }
    if (row.expected.empty()) {
      EXPECT_EQ(paths, std::vector<std::string>()) << "nothing added";
    } else {
      EXPECT_EQ(paths, std::vector<std::string>{row.expected});
    }
  }
}

TEST(PassThrough, RepeatedEnvironmentNamesArePassedOnceWithTheLastValue) {
  const Sandbox sandbox;
  const std::vector<std::string> env =
      sandbox.env({"NAME=a", "KEEP=1", "NAME=b", "EMPTY=x", "EMPTY=", "NAMES=other"});
  const Outcome outcome = sandbox.korvane({"status"}, env);
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(exitedWith(outcome, 0));
  const std::optional<Record> record = readRecord(sandbox.record());
  ASSERT_TRUE(record.has_value());

  // Compares the whole name up to the first equals sign, so NAMES=other is not counted under NAME.
  // An entry without an equals sign is compared as a whole.
  auto withName = [&](const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& entry : record->env) {
      if (entry.substr(0, entry.find('=')) == name) found.push_back(entry);
    }
    return found;
  };
  EXPECT_EQ(withName("NAME"), std::vector<std::string>{"NAME=b"});
  EXPECT_EQ(withName("EMPTY"), std::vector<std::string>{"EMPTY="});
  EXPECT_EQ(withName("KEEP"), std::vector<std::string>{"KEEP=1"});
  EXPECT_EQ(withName("NAMES"), std::vector<std::string>{"NAMES=other"});
  // Nine entries go in, three from the sandbox and six here. NAME=a and EMPTY=x are dropped for
  // their later values, leaving seven, and the two additions make nine again.
  EXPECT_EQ(record->env.size(), env.size() - 2 + 2)
      << "the shim's version and PYTHONSAFEPATH=1 added";
}

TEST(PassThrough, ArgumentsReachTheModuleByteForByte) {
  const Sandbox sandbox;
  // Files a shell would glob, and commands it would run, if one were involved.
  writeFile(sandbox.dir.at("w/aa"), "");
  writeFile(sandbox.dir.at("w/ab"), "");
  // Run from w, a shell would turn "a*" into aa and ab, and "?b" and "[a]b" into ab. The module
  // option, the double dash and the empty string at the end check that the shim neither interprets
  // nor drops anything after the command word.
  const std::vector<std::string> args = {
      "two words",
      "  padded  ",
      "'single'",
      "\"double\"",
      "it's",
      "$HOME",
      "${PATH}",
      "$(touch ran1)",
      "`touch ran2`",
      "*",
      "a*",
      "?b",
      "[a]b",
      "~",
      "a;touch ran3",
      "a|b",
      "a&&b",
      "back\\slash",
      "new\nline",
      "\ttab",
      "\xff\xfe not utf-8",
      "-m",
      "korvane.cli",
      "--",
      "",
  };
  Invocation invocation;
  invocation.argv = concat({"korvane", "run"}, args);
  invocation.env = sandbox.env();
  // The globs would match here and the touch commands would write here, which is why the last
  // check looks for ran1 to ran3 in this directory.
  invocation.cwd = sandbox.dir.at("w");
  const Outcome outcome = run(KORVANE_BIN, invocation);
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(exitedWith(outcome, 0));
  const std::optional<Record> record = readRecord(sandbox.record());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, cliArgs("python3", concat({"run"}, args)));
  for (const char* name : {"ran1", "ran2", "ran3"})
    EXPECT_FALSE(exists(sandbox.dir.at("w/") + name));
}

TEST(PassThrough, ModuleHasTheShimsStreamsDirectoryGroupAndSession) {
  const Sandbox sandbox;
  std::filesystem::create_directories(sandbox.dir.at("w"));
  Invocation invocation;
  invocation.argv = {"korvane", "status"};
  invocation.env = sandbox.env({"FAKE_PYTHON_READ_STDIN=1", "FAKE_PYTHON_STDOUT=to stdout\n",
                                "FAKE_PYTHON_STDERR=to stderr\n"});
  invocation.cwd = sandbox.dir.at("w");
  invocation.input = "the whole\ninput\n";
  // The shim leads its own session and group, so the module's can only be the shim's.
  invocation.newSession = true;
  const Outcome outcome = run(KORVANE_BIN, invocation);
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(exitedWith(outcome, 0));
  EXPECT_EQ(outcome.out, "to stdout\n");
  EXPECT_EQ(outcome.err, "to stderr\n");

  const std::optional<Record> record = readRecord(sandbox.record());
  ASSERT_TRUE(record.has_value());
  // Each id holds device, inode and access mode, so equality means that the module has the very
  // streams korvane was given, not copies relayed through other pipes.
  EXPECT_EQ(record->fd[0], outcome.inId);
  EXPECT_EQ(record->fd[1], outcome.outId);
  EXPECT_EQ(record->fd[2], outcome.errId);
  EXPECT_EQ(record->input, "the whole\ninput\n") << "the module reads the shim's stdin itself";
  EXPECT_EQ(record->cwd, sandbox.dir.at("w"));
  // The module is a child, not korvane replaced in place, so its process id differs. Its group and
  // session still carry korvane's id, because a child inherits both.
  EXPECT_NE(record->pid, outcome.pid);
  EXPECT_EQ(record->pgid, outcome.pid);
  EXPECT_EQ(record->sid, outcome.pid);
}

TEST(PassThrough, ModuleKeepsTheShimsDescriptorsAndSignalState) {
  const Sandbox sandbox;
  int host[2];
  ASSERT_EQ(pipe(host), 0);
  // Both ends close on exec, so the pipe should reach korvane only by way of passedFd and not as a
  // stray extra descriptor.
  fcntl(host[0], F_SETFD, FD_CLOEXEC);
  fcntl(host[1], F_SETFD, FD_CLOEXEC);
  Invocation invocation;
  invocation.argv = {"korvane", "status"};
  invocation.env = sandbox.env();
  invocation.passedFd = host[1];
  invocation.blocked = {SIGUSR1};
  invocation.ignored = {SIGUSR2};
  const Outcome outcome = run(KORVANE_BIN, invocation);
  close(host[0]);
  close(host[1]);
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(exitedWith(outcome, 0));
  const std::optional<Record> record = readRecord(sandbox.record());
  ASSERT_TRUE(record.has_value());
  // Whatever else the test itself was handed goes along too, so only these are looked for.
  const auto holds = [](const std::string& numbers, int number) {
    // The fake puts a blank after each number, and one is added in front here, so only whole
    // numbers match: looking for 1 in "10 12 " searches " 10 12 " for " 1 " and finds nothing.
    return (" " + numbers).find(" " + std::to_string(number) + " ") != std::string::npos;
  };
  // The descriptor passed to korvane is expected as number 3 in the module, the first one after
  // the standard streams.
  EXPECT_TRUE(holds(record->inherited, 3)) << record->inherited;
  EXPECT_TRUE(holds(record->blocked, SIGUSR1)) << record->blocked;
  // The emulator handles every signal itself, so what it starts finds none ignored.
  if (!test::targetIsEmulated()) {
    EXPECT_TRUE(holds(record->ignored, SIGUSR2)) << record->ignored;
  }
}

// --- starting the daemon from a hook run ---

// Makes this process adopt orphans (Linux), so that a daemon outliving the shim can be reaped.
class AdoptOrphans {
 public:
  AdoptOrphans() {
#ifdef __linux__
    // This is a setting of the whole process and must be in place before korvane exits: an orphan
    // is given its new parent at the moment the old one ends. Without it the daemon could not be
    // waited for here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  }
  ~AdoptOrphans() {
#ifdef __linux__
    prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
  }
  // Not copyable, because the end of a copy would switch adoption off while the first object still
  // relies on it.
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;
};

bool stillRunning(pid_t pid) {
#ifdef __linux__
  int status = 0;
  // Waiting comes before any kill(pid, 0), since that call also succeeds for a zombie. If the
  // daemon has ended, this call reaps it and the result is false; its id must not be used again
  // after that.
  const pid_t waited = waitpid(pid, &status, WNOHANG);  // adopted: a zombie would be reaped here
  // Not adopted after all where the adoption is not supported (user-mode emulation).
  if (waited < 0 && errno == ECHILD) return kill(pid, 0) == 0;
  return waited == 0;
#else
  return kill(pid, 0) == 0;
#endif
}

void stop(pid_t pid) {
  // SIGKILL cannot be blocked or caught, so the wait that follows on Linux ends soon. For a
  // process that is not a child of this one the wait fails at once and nothing is reaped.
  kill(pid, SIGKILL);
#ifdef __linux__
  int status = 0;
  waitpid(pid, &status, 0);
#endif
}

TEST(DaemonStart, DaemonRunsOnAfterTheShimsOutputEnds) {
  struct Case {
    const char* op;
    const char* input;
  };
  for (const Case& hook : {Case{"capture", ""}, Case{"check", "{\"tool\":\"Bash\"}"}}) {
    SCOPED_TRACE(hook.op);
    const AdoptOrphans adopt;
    const Sandbox sandbox;
    Invocation invocation;
    invocation.argv = {"korvane", hook.op};
    // The fake has to stay alive after recording, to show that it outlives korvane, and has to
    // test whether its two output streams share one open file description.
    invocation.env = sandbox.env({"FAKE_PYTHON_SLEEP=1", "FAKE_PYTHON_PROBE=1"});
    // Started somewhere other than the root, so that "/" in the record shows a change of directory
    // and not an inherited one.
    invocation.cwd = sandbox.dir.at("home");
    invocation.input = hook.input;
    invocation.newSession = true;
    // run() reads stdout and stderr to their end: that happens only if the daemon holds neither.
    const Outcome outcome = run(KORVANE_BIN, invocation);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(exitedWith(outcome, 0));
    EXPECT_EQ(outcome.err, "");

    // Korvane does not wait for the daemon, so the record may appear only after run() has
    // returned.
    const std::optional<Record> record = awaitRecord(sandbox.record());
    ASSERT_TRUE(record.has_value()) << "the daemon was never started";
    EXPECT_TRUE(stillRunning(static_cast<pid_t>(record->pid)));
    // Stopped before the remaining checks, which need only the record, so that the sleeping daemon
    // does not outlive the test.
    stop(static_cast<pid_t>(record->pid));

    EXPECT_EQ(record->args, (std::vector<std::string>{"python3", "-m", "korvane.daemon"}));
    EXPECT_EQ(record->fd[0], streamIdOfPath("/dev/null", "r"));
    EXPECT_EQ(record->fd[1], streamIdOfPath("/dev/null", "w"));
    EXPECT_EQ(record->fd[2], streamIdOfPath("/dev/null", "w"));
    // Device, inode and mode are the same for both streams and cannot tell one open from two. The
    // fake flips the append flag through stdout and looks for the change through stderr; "no"
    // means it did not appear there.
    EXPECT_EQ(record->shared, "no") << "stderr is a separate open of /dev/null";
    EXPECT_EQ(record->cwd, "/") << "HOME is absolute";
    // The daemon stays in korvane's group and session and does not lead its own. Both ids remain
    // korvane's process id even after korvane has gone.
    EXPECT_EQ(record->pgid, outcome.pid);
    EXPECT_EQ(record->sid, outcome.pid);
    EXPECT_EQ(record->env, companionEnvironment(invocation.env));
  }
}

// Whether `fd` reports end of stream within kPatience.
bool endsWithinPatience(int fd) {
  pollfd watched{fd, POLLIN, 0};
  const int waitMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());
  // Exactly one ready descriptor is required; a timeout or an error from poll counts as no end.
  if (poll(&watched, 1, waitMs) != 1) return false;
  char byte;
  // Readiness alone is not enough, because waiting data would also wake poll. A read of zero bytes
  // means that every write end is closed, the test's own included.
  return read(fd, &byte, 1) == 0;
}

// Whether the adopted `pid` is ended by `signal` within kPatience; it is killed otherwise.
bool endedBySignal(pid_t pid, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // A match also reaps the process, so its id is finished with here. An ordinary exit, or death
    // by another signal, returns false at once instead of waiting for the deadline.
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFSIGNALED(status) && WTERMSIG(status) == signal;
    std::this_thread::sleep_for(5ms);
  }
  stop(pid);
  return false;
}

TEST(DaemonStart, DaemonGetsNoDescriptorOrSignalStateOfTheShims) {
  const AdoptOrphans adopt;
  const Sandbox sandbox;
  int host[2];
  ASSERT_EQ(pipe(host), 0);
  fcntl(host[0], F_SETFD, FD_CLOEXEC);
  fcntl(host[1], F_SETFD, FD_CLOEXEC);
  Invocation invocation;
  invocation.argv = {"korvane", "check"};
  invocation.env = sandbox.env({"FAKE_PYTHON_SLEEP=1"});
  invocation.input = "{}";
  invocation.newSession = true;
  invocation.passedFd = host[1];
  // SIGTERM is among the blocked signals on purpose: if the daemon inherited the block, the
  // SIGTERM sent at the end would stay pending and the daemon would sleep on.
  invocation.blocked = {SIGTERM, SIGUSR1};
  invocation.ignored = {SIGHUP, SIGUSR2};
  const Outcome outcome = run(KORVANE_BIN, invocation);
  // Must come before the wait for the end of the stream: while the test holds this write end
  // itself, the read end cannot reach its end, whatever the daemon does.
  close(host[1]);
  EXPECT_TRUE(outcome.finished);
  EXPECT_TRUE(exitedWith(outcome, 0));
  EXPECT_EQ(outcome.err, "");
  // The host's descriptor: at its end as soon as korvane has gone, although the daemon runs on.
  EXPECT_TRUE(endsWithinPatience(host[0]));
  close(host[0]);

  const std::optional<Record> record = awaitRecord(sandbox.record());
  ASSERT_TRUE(record.has_value()) << "the daemon was never started";
  const pid_t daemon = static_cast<pid_t>(record->pid);
  EXPECT_TRUE(stillRunning(daemon));
  // Empty means that the fake found nothing open from 3 to 1023 when it started, and the next two
  // that no signal was blocked or ignored. This is the reverse of the pass-through road, where the
  // module keeps all three.
  EXPECT_EQ(record->inherited, "");
  EXPECT_EQ(record->blocked, "");
  EXPECT_EQ(record->ignored, "");
  // The fake installs no handler, so the default action ends it, provided that the signal is
  // neither blocked nor ignored.
  kill(daemon, SIGTERM);
  if (test::targetIsEmulated()) {
    stop(daemon);  // not adopted under the emulator: its end cannot be waited for here
  } else {
    EXPECT_TRUE(endedBySignal(daemon, SIGTERM)) << "SIGTERM did not stop the daemon";
  }
}

TEST(DaemonStart, WorkingDirectoryIsTheRootWhenHomeAndInterpreterAreAbsolute) {
  struct Row {
    const char* label;
    // "/abs" is replaced by the sandbox's home directory below; any other value is passed as
    // written. No value leaves HOME out, which is a different case from an empty one.
    std::optional<std::string> home;  // relative to the scratch directory unless absolute
    std::string interpreter;          // KORVANE_PYTHON; empty: python3 on PATH
    bool inRoot;
  };
  // The daemon moves to the root only when neither path depends on the working directory. From w,
  // "../bin/python3" leads to the sandbox's fake; from the root it would name another file. A
  // relative, empty or missing HOME keeps the daemon in w as well.
  const std::vector<Row> rows = {
      {"absolute HOME, interpreter on PATH", "/abs", "", true},
      {"absolute HOME, absolute interpreter", "/abs", "/abs", true},
      {"absolute HOME, relative interpreter path", "/abs", "../bin/python3", false},
      {"relative HOME", "home", "", false},
      {"empty HOME", "", "", false},
      {"no HOME", std::nullopt, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Sandbox sandbox;
    std::filesystem::create_directories(sandbox.dir.at("w"));
    Invocation invocation;
    invocation.argv = {"korvane", "capture"};
    // Built by hand because sandbox.env() always sets HOME, and some rows need it relative, empty
    // or absent. The fake is not told to sleep, so it ends by itself after recording and needs no
    // stopping.
    invocation.env = {"PATH=" + sandbox.dir.at("bin"), "FAKE_PYTHON_RECORD=" + sandbox.record()};
    if (row.home) {
      invocation.env.push_back("HOME=" +
                               (*row.home == "/abs" ? sandbox.dir.at("home") : *row.home));
    }
    if (row.interpreter == "/abs") {
      invocation.env.push_back("KORVANE_PYTHON=" + sandbox.dir.at("bin/python3"));
    } else if (!row.interpreter.empty()) {
      invocation.env.push_back("KORVANE_PYTHON=" + row.interpreter);
    }
    invocation.cwd = sandbox.dir.at("w");
    const Outcome outcome = run(KORVANE_BIN, invocation);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(exitedWith(outcome, 0));
    const std::optional<Record> record = awaitRecord(sandbox.record());
    ASSERT_TRUE(record.has_value()) << "the daemon was never started";
    EXPECT_EQ(record->cwd, row.inRoot ? "/" : sandbox.dir.at("w"));
  }
}

TEST(DaemonStart, NoInterpreterToStartIsSilent) {
  for (const char* op : {"capture", "check"}) {
    SCOPED_TRACE(op);
    const Sandbox sandbox;
    // Neither PATH nor KORVANE_PYTHON is given, so the fake in the sandbox cannot be found. On the
    // pass-through road that gives status 1; a hook run must still exit 0 and write nothing to
    // standard error.
    const Outcome outcome = sandbox.korvane(
        {op}, {"HOME=" + sandbox.dir.at("home"), "FAKE_PYTHON_RECORD=" + sandbox.record()}, "{}");
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(exitedWith(outcome, 0));
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(exists(sandbox.record()));
  }
}

}  // namespace
}  // namespace korvane::launchtest
