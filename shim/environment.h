// The environment handed to companion processes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The entries of the null-terminated `envp`, each name kept once with its last value, in the
// order of those last occurrences, followed by a null pointer. An entry without "=" is all name.
std::vector<char*> uniqueEnvironment(char* const* envp);

// The environment of a companion process: uniqueEnvironment(envp), then
// KORVANE_SHIM_VERSION=<this shim's version> (so that the companion can name both versions), and
// PYTHONSAFEPATH=1 last, each in place of any value it had, so that the interpreter takes no
// module from the working directory (Python 3.11 and later; earlier versions ignore it).
// With `bundledDir` (the companion installed beside the shim), PYTHONPATH starts with it, ahead
// of any entries of the caller's, so that the shim runs the companion it was shipped with.
std::vector<char*> companionEnvironment(char* const* envp,
                                        const std::optional<std::string>& bundledDir = {});

}  // namespace korvane
