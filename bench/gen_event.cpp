// Writes one generated hook event to standard output: gen_event string|structure BYTES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event_gen.h"

// Maps a shape word and a decimal size to one generateEvent call; exit status 2 means bad usage, 1
// a short write.
int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::strcmp(argv[1], "string") != 0 && std::strcmp(argv[1], "structure") != 0)) {
    std::fputs("usage: gen_event string|structure BYTES\n", stderr);
    return 2;
  }
  // Only two words pass the check above, so anything but "string" is "structure" here.
  auto shape = std::strcmp(argv[1], "string") == 0 ? korvane::bench::EventShape::StringHeavy
                                                   : korvane::bench::EventShape::StructureHeavy;
  // The seed stays at its default of 1, so equal arguments give equal bytes.
  std::string event = korvane::bench::generateEvent(shape, std::strtoull(argv[2], nullptr, 10));
  return std::fwrite(event.data(), 1, event.size(), stdout) == event.size() ? 0 : 1;
}
