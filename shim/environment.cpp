/*
 * Builds null-terminated environment arrays whose pointers borrow their text, from the caller's
 * envp or from static storage, so that text must outlive the array. The companion's version
 * appends its own entries after the caller's and relies on the duplicate removal, where the last
 * value wins, to override them.
 */
#include "environment.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace korvane {

std::vector<char*> uniqueEnvironment(char* const* envp) {
  // (name, position) pairs sorted put repeats of a name side by side, the last one at the end.
  std::vector<std::pair<std::string_view, size_t>> names;
  for (size_t i = 0; envp[i] != nullptr; ++i) {
    const std::string_view entry(envp[i]);
    names.emplace_back(entry.substr(0, entry.find('=')), i);
  }
  const size_t count = names.size();
  std::sort(names.begin(), names.end());

  std::vector<bool> superseded(count, false);
  // With A=1, B=2, A=3 the sorted pairs are (A,0), (A,2), (B,1), so only position 0 is marked and
  // B=2, A=3 remain. Writing i + 1 < count avoids wrapping below zero when there are no entries.
  for (size_t i = 0; i + 1 < count; ++i) {
    if (names[i].first == names[i + 1].first) superseded[names[i].second] = true;
  }

  std::vector<char*> unique;
  unique.reserve(count + 1);
  for (size_t i = 0; i < count; ++i) {
    if (!superseded[i]) unique.push_back(envp[i]);
  }
  unique.push_back(nullptr);
  return unique;
}

std::vector<char*> companionEnvironment(char* const* envp,
                                        const std::optional<std::string>& bundledDir) {
  // The process keeps the text: the environment it is put into outlives every launch.
  static char safePath[] = "PYTHONSAFEPATH=1";
  static char shimVersion[] = "KORVANE_SHIM_VERSION=" KORVANE_VERSION;
  static std::string pythonPath;
  constexpr std::string_view kPythonPath = "PYTHONPATH=";
  std::vector<char*> entries;
  const char* callersPath = nullptr;
  for (size_t i = 0; envp[i] != nullptr; ++i) {
    entries.push_back(envp[i]);
    if (std::string_view(envp[i]).starts_with(kPythonPath))
      callersPath = envp[i] + kPythonPath.size();
  }
  if (bundledDir) {
    pythonPath.assign(kPythonPath).append(*bundledDir);
    // An empty caller value is skipped, since joining it would leave an empty path entry after the
    // colon.
    if (callersPath != nullptr && *callersPath != '\0') pythonPath.append(":").append(callersPath);
    entries.push_back(pythonPath.data());
  }
  entries.push_back(shimVersion);
  entries.push_back(safePath);
  entries.push_back(nullptr);
  return uniqueEnvironment(entries.data());
}

}  // namespace korvane
