// The C interface: every export catches everything, so no failure crosses the boundary.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "drover/include/vireo_drover.h"
#include "drover/src/agents/profiles.h"
#include "drover/src/env_text.h"
#include "drover/src/hub.h"
#include "drover/src/log.h"
#include "drover/src/terminal/jump.h"

namespace {

using namespace vireo_drover;
constexpr std::string_view kTarget = "vireo_drover::ffi";

// A null pointer becomes nullopt rather than empty text, so an absent argument stays distinct from
// "". Unlike utf8_text, no UTF-8 check is made here.
std::optional<std::string_view> text_of(const char* p) {
  if (!p) return std::nullopt;
  return std::string_view(p);
}

// Null and malformed UTF-8 both give nullopt; the install, uninstall and jump exports report this
// as -1.
std::optional<std::string_view> utf8_text(const char* p) {
  if (!p) return std::nullopt;
  std::string_view s(p);
  if (!env_text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Uses malloc so that vireo_drover_free_string's std::free can release the result, which the
// caller owns. Returns nullptr when the allocation fails.
char* copy_out(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Returns f's own code unchanged, and turns any thrown exception into on_exception after logging
// it. Each export picks its own failure code, for example -2 for start and -3 for the resolve
// calls.
template <class F>
int32_t guarded(int32_t on_exception, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    log::error(kTarget, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    log::error(kTarget, "unexpected failure");
  }
  return on_exception;
}

}  // namespace

extern "C" {

int32_t vireo_drover_start_hook_server(const char* socket_path, uint16_t tcp_port,
                                       vireo_drover_sessions_callback callback) {
  // A null callback leaves wrapped empty. Otherwise the C pointer receives the snapshot's bytes as
  // a C string that is valid only for the duration of the call.
  return guarded(-2, [&] {
    SessionsCallback wrapped;
    if (callback) {
      wrapped = [callback](const std::string& snapshot) { callback(snapshot.c_str()); };
    }
    return static_cast<int32_t>(Hub::shared().start(text_of(socket_path), tcp_port, std::move(wrapped)));
  });
}

int32_t vireo_drover_resolve_question(const char* session_id, const char* answer_json) {
  return guarded(-3, [&] {
    return static_cast<int32_t>(Hub::shared().resolve_question(text_of(session_id), text_of(answer_json)));
  });
}

int32_t vireo_drover_resolve_permission(const char* key, const char* decision_json) {
  return guarded(-3, [&] {
    return static_cast<int32_t>(Hub::shared().resolve_permission(text_of(key), text_of(decision_json)));
  });
}

int32_t vireo_drover_resolve_plan(const char* session_id, const char* decision_json) {
  return guarded(-3, [&] {
    return static_cast<int32_t>(Hub::shared().resolve_plan(text_of(session_id), text_of(decision_json)));
  });
}

int32_t vireo_drover_clear_ask_user_question(const char* session_id) {
  return guarded(-2, [&] {
    return static_cast<int32_t>(Hub::shared().clear_ask_user_question(text_of(session_id)));
  });
}

char* vireo_drover_snapshot_sessions(void) {
  try {
    // When the hub throws or the copy cannot be allocated, this falls through to an empty session
    // list, so the caller still gets text unless that small allocation fails too.
    if (char* out = copy_out(Hub::shared().snapshot_sessions())) return out;
  } catch (...) {
    log::error(kTarget, "snapshot failed");
  }
  return copy_out("{\"sessions\":[]}");
}

// Releases strings returned by this interface; std::free on null does nothing.
void vireo_drover_free_string(char* text) { std::free(text); }

int32_t vireo_drover_install_hooks(const char* agent_id) {
  // Codes: -1 for a null or non-UTF-8 id, -3 for an unknown agent, -2 for a config-path failure,
  // an install failure or an exception, and 0 when done.
  return guarded(-2, [&]() -> int32_t {
    auto id = utf8_text(agent_id);
    if (!id) return -1;
    auto profile = agents::profiles::profile_for_agent(*id);
    if (!profile) {
      log::error(kTarget, "install_hooks: unknown agent id " + std::string(*id));
      return -3;
    }
    auto path = agents::profiles::config_path_for(*profile);
    if (!path) {
      log::error(kTarget, "install_hooks(" + std::string(*id) + ") failed: " + path.error());
      return -2;
    }
    auto done = agents::profiles::install_at(*profile, *path);
    if (!done) {
      log::error(kTarget, "install_hooks(" + std::string(*id) + ") failed: " + done.error());
      return -2;
    }
    return 0;
  });
}

// Uses the same codes as install, except that an unknown agent returns -3 without being logged.
int32_t vireo_drover_uninstall_hooks(const char* agent_id) {
  return guarded(-2, [&]() -> int32_t {
    auto id = utf8_text(agent_id);
    if (!id) return -1;
    auto profile = agents::profiles::profile_for_agent(*id);
    if (!profile) return -3;
    auto path = agents::profiles::config_path_for(*profile);
    if (!path) {
      log::error(kTarget, "uninstall_hooks(" + std::string(*id) + ") failed: " + path.error());
      return -2;
    }
    auto done = agents::profiles::uninstall_at(*profile, *path);
    if (!done) {
      log::error(kTarget, "uninstall_hooks(" + std::string(*id) + ") failed: " + done.error());
      return -2;
    }
    return 0;
  });
}

int32_t vireo_drover_jump_session(const char* request_json) {
  // Codes: 0 focused, 1 not found, 2 failed or an exception, -1 for a null or non-UTF-8 request,
  // and -2 for unparsable JSON.
  return guarded(2, [&]() -> int32_t {
    auto text = utf8_text(request_json);
    if (!text) return -1;
    auto input = terminal::parse_jump_input(*text);
    if (!input) {
      log::warn(kTarget, "jump: bad input json: " + input.error());
      return -2;
    }
    auto result = terminal::jump_session(*input);
    switch (result.kind) {
      case terminal::JumpResult::Kind::Focused: return 0;
      case terminal::JumpResult::Kind::NotFound: return 1;
      // Failed leaves the switch so that its message is logged before 2 is returned.
      case terminal::JumpResult::Kind::Failed: break;
    }
    log::warn(kTarget, "jump failed: " + result.message);
    return 2;
  });
}

}  // extern "C"
