// The event envelope, {"event":<event or null>,"op":<op>}, written to the daemon as it is sent.
#pragma once

#include <optional>
#include <string_view>

#include "channel.h"
#include "json.h"

namespace korvane {

// A large event goes out in pieces of a fixed size, so the envelope is never whole in memory;
// a small one in a single write. An event that cannot be written (an infinity, or too deep once
// inside the envelope) makes the line the line feed alone, decided before any byte is sent.
class EnvelopeLine final : public RequestWriter {
 public:
  EnvelopeLine(std::string_view op, const std::optional<JsonDocument>& event)
      : op_(op), event_(event) {}
  bool write(RequestOut& out) const override;

 private:
  std::string_view op_;
  const std::optional<JsonDocument>& event_;
};

}  // namespace korvane
