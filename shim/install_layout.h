// Where an installed shim finds the companion package installed beside it.
#pragma once

#include <optional>
#include <string>

namespace korvane {

// PREFIX/lib/korvane/python when this executable is PREFIX/bin/korvane (symbolic links resolved)
// and that directory holds the korvane package; nothing otherwise, as in a build tree.
std::optional<std::string> bundledCompanionDir();

}  // namespace korvane
