// Path cleaning by text alone, without asking the file system.
#pragma once

#include <string>

namespace korvane {

// Collapses runs of "/", drops "." elements, lets ".." remove the element before it (never the
// root, and keeping a leading ".." of a relative path) and drops a trailing "/". An empty result
// is ".". Works inside the given string, so cleaning a freshly built path allocates nothing more.
std::string cleanPath(std::string path);

}  // namespace korvane
