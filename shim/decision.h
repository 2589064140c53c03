// The permission answer printed for the agent host after a check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct PermissionPick {
  std::string decision;
  std::string reason;
};

// The fail-open answer as printed, line end included. It is ready-made text because it must still
// be printable when memory has run out.
inline constexpr std::string_view kFailOpenLine =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
    R"("permissionDecisionReason":"fail-open"}})"
    "\n";

// The daemon's decision and reason when `reply` is usable, else "allow" / "fail-open".
// An absent reply stands for a failed exchange; one longer than kLongestReply is never usable.
PermissionPick parseDecision(const std::optional<std::string>& reply);

// The permission answer as compact JSON text, without a line end.
std::string decisionOutput(std::string_view decision, std::string_view reason);

}  // namespace korvane
