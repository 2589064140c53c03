// The environment handed to companion processes.
#pragma once

#include <vector>

namespace korvane {

// The entries of the null-terminated `envp`, each name kept once with its last value, in the
// order of those last occurrences, followed by a null pointer. An entry without "=" is all name.
std::vector<char*> uniqueEnvironment(char* const* envp);

}  // namespace korvane
