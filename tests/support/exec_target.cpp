/*
 * Rewrites a command line and an environment into what a program gets under the emulator when
 * KORVANE_EMULATOR is non-empty, and hands both back unchanged when it is empty.
 */
#include "exec_target.h"

#include <algorithm>

namespace korvane::test {

bool targetIsEmulated() {
  return KORVANE_EMULATOR[0] != '\0';
}

TargetCommand targetCommand(const std::string& program, const std::vector<std::string>& argv) {
  if (!targetIsEmulated()) return {program, argv};
  // qemu's -0 sets the argv[0] that the emulated program sees.
  TargetCommand command{KORVANE_EMULATOR,
                        {KORVANE_EMULATOR, "-0", argv.empty() ? program : argv[0], program}};
  // argv[0] already travels after -0, so only the rest follows: program p with {a, b} gives -0 a p
  // b.
  if (!argv.empty()) command.argv.insert(command.argv.end(), argv.begin() + 1, argv.end());
  return command;
}

std::vector<std::string> targetEnvironment(const std::vector<std::string>& env) {
  if (!targetIsEmulated()) return env;
  std::vector<std::string> seen;
  for (const std::string& entry : env) {
    if (entry.find('=') != std::string::npos) seen.push_back(entry);
  }
  std::reverse(seen.begin(), seen.end());
  return seen;
}

}  // namespace korvane::test
