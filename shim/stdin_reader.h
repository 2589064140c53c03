// Reading a whole input stream into memory.
#pragma once

#include <string>

namespace korvane {

// Every byte readable from `fd` until end of stream. A read error ends the reading; the bytes
// read before it are kept.
std::string readToEnd(int fd);

}  // namespace korvane
