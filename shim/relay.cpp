#include "relay.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "channel.h"
#include "decision.h"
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

// The event envelope; empty when the event cannot be written (an infinity, or too deep).
std::string encodeEnvelope(std::string_view op, const std::optional<JsonDocument>& event) {
  JsonWriter out;
  out.beginObject();
  out.key("event");
  if (event) {
    out.document(*event);
  } else {
    out.null();
  }
  out.key("op");
  out.string(op);
  out.endObject();
  return std::move(out).finish().value_or(std::string());
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
    } else if (!(put < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace

void runHook(std::string_view op) {
  std::string payload;
  {
    std::optional<JsonDocument> event;
    // Whatever the host sent, the daemon still hears of the hook: a bad event travels as null.
    readJsonObject(readToEnd(STDIN_FILENO), event);
    payload = encodeEnvelope(op, event);
  }  // the input and its tree are freed before the exchange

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
