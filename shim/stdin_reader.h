// Reading a whole input stream into memory.
#pragma once

#include "text_buffer.h"

namespace korvane {

// Every byte readable from `fd` until end of stream. A read error ends the reading; the bytes
// read before it are kept.
TextBuffer readToEnd(int fd);

}  // namespace korvane
