#include "channel.h"

namespace korvane {

std::string socketPath() { return ".korvane/daemon.sock"; }
std::optional<std::string> sendToDaemon(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace korvane
