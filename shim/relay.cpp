#include "relay.h"

namespace korvane {

void runHook(std::string_view) {}

}  // namespace korvane
