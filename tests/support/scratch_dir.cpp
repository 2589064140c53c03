/*
 * Creates a uniquely named directory under /tmp and deletes the whole tree on destruction.
 */
#include "scratch_dir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <cstdlib>
#include <filesystem>

namespace korvane::test {

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/kv.XXXXXX";
  char resolved[PATH_MAX];
  if (mkdtemp(pattern) == nullptr || realpath(pattern, resolved) == nullptr) std::abort();
  path_ = resolved;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // With the error_code overload, a file system error is not thrown, which in a destructor would
  // end the process.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::at(std::string_view relative) const {
  std::string path = path_;
  path += '/';
  path += relative;
  return path;
}

}  // namespace korvane::test
