/*
 * Locates the bundled companion package by resolving the running executable's path, going up two
 * directories and probing for the package's init file; any failure on the way yields nothing.
 */
#include "install_layout.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace korvane {

namespace {

// The executable's own file, never argv[0]: the host may run the shim through any link or name.
std::optional<std::string> executablePath() {
#if defined(__APPLE__)
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) return std::nullopt;
  char resolved[PATH_MAX];
  if (realpath(raw, resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
#else
  char resolved[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", resolved, sizeof resolved);
  // readlink truncates silently and adds no terminator, so a result that fills the buffer counts
  // as cut off, and the string is built from the length.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof resolved) return std::nullopt;
  return std::string(resolved, static_cast<size_t>(length));
#endif
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> bundledCompanionDir() {
  const std::optional<std::string> executable = executablePath();
  if (!executable || executable->front() != '/') return std::nullopt;
  // For /usr/bin/korvane this gives /usr, then /usr/lib/korvane/python. For /bin/korvane it gives
  // "/", cleared below so the joined path does not start with two slashes.
  std::string prefix = parentOf(parentOf(*executable));
  if (prefix == "/") prefix.clear();
  std::string dir = prefix + "/lib/korvane/python";
  struct stat info {};
  if (stat((dir + "/korvane/__init__.py").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace korvane
