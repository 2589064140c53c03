#include "decision.h"

#include "channel.h"
#include "json.h"

namespace korvane {

namespace {

PermissionPick failOpen() {
  return {"allow", "fail-open"};
}

}  // namespace

PermissionPick parseDecision(const std::optional<std::string>& reply) {
  if (!reply || reply->size() > kLongestReply) return failOpen();
  ReplyRecord record;
  // A reply that is not a usable record never blocks the tool use: the host always gets an answer.
  if (readReplyRecord(*reply, record) != JsonError::None || record.Decision.empty()) {
    return failOpen();
  }
  return {std::move(record.Decision), std::move(record.Reason)};
}

std::string decisionOutput(std::string_view decision, std::string_view reason) {
  JsonWriter out;
  out.beginObject();
  out.key("hookSpecificOutput");
  out.beginObject();
  out.key("hookEventName");
  out.string("PreToolUse");
  out.key("permissionDecision");
  out.string(decision);
  out.key("permissionDecisionReason");
  out.string(reason);
  out.endObject();
  out.endObject();
  // Strings alone cannot fail the write.
  return std::move(out).finish().value_or(std::string());
}

}  // namespace korvane
