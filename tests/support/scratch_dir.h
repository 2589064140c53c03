// A fresh temporary directory for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace korvane::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Short and free of symbolic links: socket paths below it must stay within sun_path, and
  // tests compare it with paths a child process reports.
  const std::string& path() const { return path_; }
  // `relative` under this directory.
  std::string at(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace korvane::test
