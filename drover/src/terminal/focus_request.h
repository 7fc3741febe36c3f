#pragma once
// A focus request made into the context the cascade works on.
#include <optional>
#include <string>

#include "drover/src/terminal/jump.h"
#include "drover/src/terminal/process_tree.h"

namespace vireo_drover::terminal {

// The request's values win when present (an empty text included); the rest come from the
// agent's environment and tmux pane. A blank request tty falls back to the table's terminal.
JumpContext make_context(const JumpInput& input, const process_tree::ProcessTree& tree,
                         const process_tree::TerminalEnv& env, const std::optional<std::string>& tmux_pane);

// "jump: pid=… tty=… cmux=… tmux=… iterm=… term=…": absent values as none, present ones quoted.
std::string describe_request(const JumpContext& ctx);

}  // namespace vireo_drover::terminal
