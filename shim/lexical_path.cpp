#include "lexical_path.h"

#include <cstddef>

namespace korvane {

std::string cleanPath(std::string path) {
  const std::size_t n = path.size();
  if (n == 0) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t start = rooted ? 1 : 0;  // where the first element is written
  const auto endsElement = [&](std::size_t i) { return i == n || path[i] == '/'; };

  // The cleaned path never outgrows what has been read, so it is written over the input:
  // `r` reads, `w` writes, and nothing before `backstop` can be taken back by a "..".
  std::size_t r = start;
  std::size_t w = start;
  std::size_t backstop = start;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && endsElement(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && endsElement(r + 2)) {
      r += 2;
      if (w > backstop) {
        --w;
        while (w > backstop && path[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) path[w++] = '/';
        path[w++] = '.';
        path[w++] = '.';
        backstop = w;
      }
    } else {
      if (w != start) path[w++] = '/';
      while (r < n && path[r] != '/') path[w++] = path[r++];
    }
  }
  if (w == 0) return ".";
  path.resize(w);
  return path;
}

}  // namespace korvane
