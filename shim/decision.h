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

// The daemon's decision and reason when `reply` is usable, else "allow" / "fail-open".
// An absent reply stands for a failed exchange.
PermissionPick parseDecision(const std::optional<std::string>& reply);

// The permission answer as compact JSON text, without a line end.
std::string decisionOutput(std::string_view decision, std::string_view reason);

}  // namespace korvane
