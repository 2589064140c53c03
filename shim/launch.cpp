#include "launch.h"

namespace korvane {

std::string pythonBin() { return "python3"; }
std::optional<std::string> findProgram(std::string_view) { return std::nullopt; }
void execCLI(std::span<char* const>) {}
void spawnDaemon() {}

}  // namespace korvane
