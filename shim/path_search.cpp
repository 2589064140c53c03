#include "path_search.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lexical_path.h"

namespace korvane {

namespace {

bool mayExecute(const std::string& candidate) {
  struct stat info {};
  if (stat(candidate.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Where the effective-id check is missing or not permitted, an execute bit is as good as it gets.
  if (errno == ENOSYS || errno == EINVAL || errno == EPERM) {
    return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  }
  return false;
}

}  // namespace

std::optional<std::string> searchPath(std::string_view name, const char* pathValue) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (pathValue == nullptr || *pathValue == '\0') return std::nullopt;

  const std::string_view entries(pathValue);
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    const std::string_view entry =
        end == start ? std::string_view(".") : entries.substr(start, end - start);
    start = end + 1;

    std::string candidate(entry);
    candidate.push_back('/');
    candidate.append(name);
    candidate = cleanPath(std::move(candidate));
    if (mayExecute(candidate)) {
      // A hit in the working directory may be a file planted there; refusing it is safer than
      // trying the entries after it.
      if (candidate.front() != '/') return std::nullopt;
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace korvane
