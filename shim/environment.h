// The environment handed to companion processes.
#pragma once

#include <vector>

namespace korvane {

// The entries of the null-terminated `envp`, each name kept once with its last value, in the
// order of those last occurrences, followed by a null pointer. An entry without "=" is all name.
std::vector<char*> uniqueEnvironment(char* const* envp);

// The environment of a companion process: uniqueEnvironment(envp) with PYTHONSAFEPATH=1 last,
// in place of any value it had, so that the interpreter takes no module from the working
// directory (Python 3.11 and later; earlier versions ignore the variable).
std::vector<char*> companionEnvironment(char* const* envp);

}  // namespace korvane
