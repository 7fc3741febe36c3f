// The focus request's strict reader: it never fails badly, and whatever it accepts reads
// back the same when written again as an object or as an array of values in key order.
#include "drover/src/terminal/jump_input.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using vireo_drover::terminal::JumpInput;
using vireo_drover::terminal::parse_jump_input;

namespace {

std::vector<std::pair<std::string, const std::optional<std::string>*>> texts(const JumpInput& in) {
  return {{"cwd", &in.cwd},
          {"tty", &in.tty},
          {"termProgram", &in.term_program},
          {"termBundleId", &in.term_bundle_id},
          {"terminalApp", &in.terminal_app},
          {"itermSessionId", &in.iterm_session_id},
          {"kittyWindowId", &in.kitty_window_id},
          {"weztermPane", &in.wezterm_pane},
          {"tmuxPane", &in.tmux_pane},
          {"tmuxEnv", &in.tmux_env},
          {"cmuxSurfaceId", &in.cmux_surface_id},
          {"cmuxWorkspaceId", &in.cmux_workspace_id},
          {"agentType", &in.agent_type}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = parse_jump_input(fuzz_support::text(data, size));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  json::Json object = json::Json::object();
  json::Json array = json::Json::array({parsed->pid});
  object["pid"] = parsed->pid;
  for (const auto& [key, value] : texts(*parsed)) {
    // Text that is not UTF-8 cannot be written back as it was read.
    if (*value && !platform::text::isValidUtf8(**value)) return 0;
    if (*value) object[key] = **value;
    array.push_back(*value ? json::Json(**value) : json::Json());
  }
  const auto fromObject = parse_jump_input(json::compact(object));
  FUZZ_CHECK(fromObject.has_value() && *fromObject == *parsed);
  const auto fromArray = parse_jump_input(json::compact(array));
  FUZZ_CHECK(fromArray.has_value() && *fromArray == *parsed);
  return 0;
}
