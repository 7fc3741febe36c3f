#pragma once
// What drover-bridge does to a hook payload before it goes to the hub, and to the hub's
// reply before the agent sees it. Pure functions: the executable supplies the facts.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace vireo_drover::bridge {

using platform::json::Json;

struct CallerFacts {
  std::string source_label;                // after "--source"
  std::optional<std::string> event;        // after "--event"
  std::optional<std::uint32_t> parent_pid; // the agent (our parent)
  std::optional<std::string> tty;          // the caller's terminal
};

// Adds what the payload lacks: "agent" (the source label), "hook_event_name", "pid", "tty"; lifts OpenCode's
// "_env" and "_tty" into the keys the session table reads.
void complete_payload(Json& payload, const CallerFacts& facts);

// The hub's reply line as the calling agent accepts it, chosen by the source label and the
// event; nullopt when the agent should get no output. Unknown agents get the line unchanged.
std::optional<std::string> reply_for_agent(std::string_view source_label, const Json& payload,
                                           std::string_view reply_line);

}  // namespace vireo_drover::bridge
