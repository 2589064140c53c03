// Finding an interpreter name among the directories of PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The program for a name without "/" among the ":"-separated entries of `pathValue` (nullptr:
// PATH unset). An empty entry stands for ".". The first candidate that exists, is not a directory
// and may be executed ends the search; nothing is found when it is relative, when no candidate
// qualifies, or for the names "." and "..".
std::optional<std::string> searchPath(std::string_view name, const char* pathValue);

}  // namespace korvane
