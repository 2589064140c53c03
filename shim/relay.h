// Relaying one hook event to the companion daemon.
#pragma once

#include <string_view>

namespace korvane {

// Reads the event on stdin, delivers the envelope (starting the daemon and retrying once when the
// first exchange fails) and, for "check", prints the permission answer. Never reports a failure.
void runHook(std::string_view op);

}  // namespace korvane
