// Entry: routes the command word to the hook relay or passes it through to the companion CLI.
#include <unistd.h>

#include <span>
#include <string_view>

#include "hook_guard.h"
#include "launch.h"
#include "relay.h"

namespace {

bool isHookOperation(std::string_view word) {
  return word == "check" || word == "capture" || word == "end";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    static constexpr std::string_view kUsage = "usage: korvane <command>\n";
    [[maybe_unused]] auto ignored = write(STDERR_FILENO, kUsage.data(), kUsage.size());
    return 1;
  }
  // std::string_view over argv[1] compares length and bytes exactly.
  const std::string_view word(argv[1]);
  if (isHookOperation(word)) {
    korvane::guardHookOperation(word == "check");
    korvane::runHook(word);
  } else {
    korvane::execCLI(std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)));
  }
  return 0;
}
