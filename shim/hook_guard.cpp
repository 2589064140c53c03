#include "hook_guard.h"

#include <unistd.h>

#include <exception>
#include <new>
#include <string_view>

#include "decision.h"
#include "fd.h"

namespace korvane {

namespace {

bool answersCheck = false;

// Nothing here may allocate: it runs when memory has run out. The answer is written only here or
// by the relay at its very end, after which nothing allocates, so the host never gets two.
[[noreturn]] void endHookQuietly() noexcept {
  if (answersCheck) writeAll(STDOUT_FILENO, kFailOpenLine);
  _exit(0);
}

}  // namespace

void guardHookOperation(bool answers) {
  answersCheck = answers;
  // Called before operator new gives up, so no exception is ever thrown for memory; uncaught
  // exceptions of any other kind, and noexcept violations, end in the terminate handler.
  std::set_new_handler(endHookQuietly);
  std::set_terminate(endHookQuietly);
}

}  // namespace korvane
