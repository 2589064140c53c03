// Starting the companion package's modules under the Python interpreter.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// The interpreter name: KORVANE_PYTHON when it is non-empty, else "python3". Read afresh each call.
std::string pythonBin();

// The program file to run for an interpreter name: the name itself when it contains a "/",
// else the first qualifying candidate on PATH. Nothing when the launch must fail.
std::optional<std::string> findProgram(std::string_view name);

// Runs `python -m korvane.cli args...` in the foreground with the shim's own streams, descriptors,
// signal state and working directory; the environment gains PYTHONSAFEPATH=1.
// Returns only when the module exited with status 0; otherwise ends the process with status 1.
void execCLI(std::span<char* const> args);

// Starts `python -m korvane.daemon` with its streams on /dev/null and never waits for it. It gets
// no other descriptor, an empty signal mask, every signal at its default action, PYTHONSAFEPATH=1,
// and "/" as its working directory when HOME and the interpreter's path are absolute.
void spawnDaemon();

}  // namespace korvane
