#include "relay.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "channel.h"
#include "decision.h"
#include "envelope.h"
#include "fd.h"
#include "json.h"
#include "launch.h"
#include "stdin_reader.h"

namespace korvane {

namespace {

// A freshly started daemon gets this long to start listening before the one retry.
constexpr long kRetryPauseNanoseconds = 300'000'000;

void pauseBeforeRetry() {
  timespec left{0, kRetryPauseNanoseconds};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void runHook(std::string_view op) {
  std::optional<JsonDocument> event;
  // Whatever the host sent, the daemon still hears of the hook: a bad event travels as null.
  readJsonObject(readToEnd(STDIN_FILENO), event);
  // The envelope is written from the event during each exchange, never held whole in memory.
  const EnvelopeLine payload(op, event);

  std::optional<std::string> reply = sendToDaemon(socketPath(), payload);
  if (!reply) {
    spawnDaemon();
    pauseBeforeRetry();
    reply = sendToDaemon(socketPath(), payload);
  }

  if (op == "check") {
    const PermissionPick pick = parseDecision(reply);
    std::string answer = decisionOutput(pick.decision, pick.reason);
    answer.push_back('\n');
    writeAll(STDOUT_FILENO, answer);
  }
}

}  // namespace korvane
