#include "path_search.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace korvane {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leadingUps = 0;  // ".." elements of a relative path that nothing before them can absorb
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (!rooted) {
        ++leadingUps;
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string cleaned;
  cleaned.reserve(path.size());
  if (rooted) cleaned.push_back('/');
  for (size_t i = 0; i < leadingUps; ++i) {
    if (i > 0) cleaned.push_back('/');
    cleaned.append("..");
  }
  for (const std::string_view element : kept) {
    if (!cleaned.empty() && cleaned.back() != '/') cleaned.push_back('/');
    cleaned.append(element);
  }
  if (cleaned.empty()) cleaned = ".";
  return cleaned;
}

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
  std::string joined;
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find(':', start);
    if (end == std::string_view::npos) end = entries.size();
    const std::string_view entry = end == start ? std::string_view(".") : entries.substr(start, end - start);
    start = end + 1;

    joined.assign(entry);
    joined.push_back('/');
    joined.append(name);
    std::string candidate = cleanPath(joined);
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
