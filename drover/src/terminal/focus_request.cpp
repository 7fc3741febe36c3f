/*
 * Turns a focus request into a JumpContext and runs the focus cascade for it. jump_session builds
 * one process table, and when a pid is given reads the agent's terminal environment and looks up
 * its tmux pane. make_context then merges those values with the request, and describe_request logs
 * the result. The cascade receives the same context and table, and any exception along the way
 * becomes a Failed result instead of leaving the call.
 */
#include "drover/src/terminal/focus_request.h"

#include "drover/src/log.h"
#include "drover/src/terminal/cascade.h"
#include "drover/src/terminal/tmux.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace vireo_drover::terminal {

namespace {

constexpr std::string_view kTarget = "vireo_drover::ffi";

using Text = std::optional<std::string>;

// The request's value wins whenever it is present, even as empty text; only an absent request
// value lets the environment's value through.
Text either(const Text& request, const Text& env) { return request ? request : env; }

std::string shown(const Text& v) {
  if (!v) return "none";
  // Quotes the value as a one-line JSON string; the replace error handler keeps invalid UTF-8 from
  // throwing, so a malformed value still gets logged.
  return platform::json::Json(*v).dump(-1, ' ', false, platform::json::Json::error_handler_t::replace);
}

}  // namespace

JumpContext make_context(const JumpInput& in, const process_tree::ProcessTree& tree,
                         const process_tree::TerminalEnv& env, const Text& tmux_pane) {
  JumpContext ctx;
  ctx.pid = in.pid;
  ctx.cwd = in.cwd;
  // Unlike other fields, a tty that trims to empty counts as absent here. E.g. tty "  " with pid
  // 42 falls back to the table row of 42, whose tty "ttys003" becomes "/dev/ttys003".
  if (in.tty && !platform::text::trim(*in.tty).empty()) {
    ctx.tty = in.tty;
  } else if (in.pid != 0) {
    if (auto row = tree.find(in.pid); row != tree.end() && row->second.tty) {
      const std::string name = platform::text::trim(*row->second.tty);
      ctx.tty = name.starts_with("/dev/") ? name : "/dev/" + name;
    }
  }
  ctx.term_program = either(in.term_program, env.term_program);
  ctx.term_bundle_id = either(in.term_bundle_id, env.cf_bundle_identifier);
  ctx.terminal_app = in.terminal_app;
  ctx.iterm_session_id = either(in.iterm_session_id, env.iterm_session_id);
  ctx.kitty_window_id = either(in.kitty_window_id, env.kitty_window_id);
  ctx.wezterm_pane = either(in.wezterm_pane, env.wezterm_pane);
  ctx.tmux_pane = either(in.tmux_pane, tmux_pane);
  ctx.tmux_env = either(in.tmux_env, env.tmux);
  ctx.cmux_surface_id = either(in.cmux_surface_id, env.cmux_surface_id);
  ctx.cmux_workspace_id = either(in.cmux_workspace_id, env.cmux_workspace_id);
  ctx.agent_type = in.agent_type;
  // The Wave and zellij values come only from the environment, because JumpInput has no fields for
  // them.
  ctx.wave_block_id = env.waveterm_blockid;
  ctx.wave_tab_id = env.waveterm_tabid;
  ctx.wave_jwt = env.waveterm_jwt;
  ctx.zellij_pane_id = env.zellij_pane_id;
  ctx.zellij_session_name = env.zellij_session_name;
  return ctx;
}

std::string describe_request(const JumpContext& ctx) {
  return "jump: pid=" + std::to_string(ctx.pid) + " tty=" + shown(ctx.tty) + " cmux=" + shown(ctx.cmux_surface_id) +
         " tmux=" + shown(ctx.tmux_pane) + " iterm=" + shown(ctx.iterm_session_id) + " term=" + shown(ctx.term_program);
}

JumpResult jump_session(const JumpInput& input) try {
  const auto tree = process_tree::build_tree();
  process_tree::TerminalEnv env;
  Text pane;
  // With pid 0 there is no process to read, so env stays default-constructed and no pane is looked
  // up.
  if (input.pid != 0) {
    env = process_tree::read_terminal_env(input.pid, tree);
    // The agent's own tmux server, which is not the caller's (the desktop application
    // runs outside tmux).
    if (auto found = tmux::find_pane_for_pid(input.pid, tree, either(input.tmux_env, env.tmux))) pane = found->to_string();
  }
  const JumpContext ctx = make_context(input, tree, env, pane);
  log::info(kTarget, describe_request(ctx));
  // One table per request: the pane lookup and the cascade read the one built above.
  return jump::jump_to_terminal_with_context(ctx, tree, jump::Strategies{});
} catch (const std::exception& e) {
  // Exceptions from building the table, reading the environment or running the cascade all end
  // here as Failed with the exception's text.
  return JumpResult::failed(std::string("unexpected failure: ") + e.what());
} catch (...) {
  return JumpResult::failed("unexpected failure");
}

}  // namespace vireo_drover::terminal
