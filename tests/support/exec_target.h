// Starting a program built for the target: directly, or, in a cross build whose tests run under
// user-mode emulation, through the emulator (the kernel runs only this machine's binaries).
#pragma once

#include <string>
#include <vector>

namespace korvane::test {

struct TargetCommand {
  std::string file;               // what to exec
  std::vector<std::string> argv;  // argv[0] included
};

// What runs `program` with `argv` (argv[0] included) as it would run natively. Built before fork,
// so that the child only execs.
TargetCommand targetCommand(const std::string& program, const std::vector<std::string>& argv);

// Whether target programs run through an emulator, which cannot give them an empty argv.
bool targetIsEmulated();

// The environment that a target program started with `env` finds: qemu rebuilds it, last entry
// first, and drops entries without a '='.
std::vector<std::string> targetEnvironment(const std::vector<std::string>& env);

}  // namespace korvane::test
