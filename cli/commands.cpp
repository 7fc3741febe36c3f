/*
 * Implements the commands other than bridge and install. Each builds at most one request from
 * request(), which sets only the operation, fills the fields that operation uses and sends it
 * through IPCClient, then maps the reply to printed text and an exit status. Queries wait
 * kQueryTimeoutSec, while confirm waits its own time-out plus five seconds. pair also writes the
 * settings file before asking a running application to reload. log sends no request at all and
 * runs tail on the daemon log.
 */
#include "cli/commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli/output.h"
#include "core/foundation/config.h"
#include "core/foundation/host_context.h"
#include "core/foundation/ipc_client.h"
#include "core/foundation/paths.h"
#include "core/installer/agent_hooks.h"
#include "platform/json_full.h"
#include "platform/number_text.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/tools.h"

namespace flarepost::cli {

namespace {

// Every other IPCRequest field keeps its default, so the request carries only what its command
// sets afterwards.
IPCRequest request(IPCOp op) {
  IPCRequest r;
  r.op = op;
  return r;
}

// An absent value prints the same as false, so a reply without the field shows "no" or "off".
std::string yesNo(const std::optional<bool>& b) { return b.value_or(false) ? "YES" : "no"; }
std::string onOff(const std::optional<bool>& b) { return b.value_or(false) ? "ON" : "off"; }

// Lowers only A to Z, byte by byte. Other bytes, including those of multi-byte characters, pass
// unchanged, so matching the caffeinate words does not depend on the locale.
std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// ---- mode --------------------------------------------------------------------------------

int modeCommand(Args& args) {
  // A first word starting with "-" is an option, not a mode name, so it counts as a missing name.
  if (args.empty() || args.front().starts_with("-")) {
    eprint("usage: mode <name> [--conversation ID] [--project NAME] [--topic TEXT]");
    return 2;
  }
  IPCRequest r = request(IPCOp::mode);
  r.mode = args.takeFront();
  r.conversationId = args.arg("--conversation");
  r.project = args.arg("--project");
  r.topic = args.arg("--topic");
  // Whatever the reply, mode returns 0; a transport failure or a refusal is only reported on
  // standard error.
  auto reply = IPCClient::talk(r, kQueryTimeoutSec);
  if (!reply) {
    eprint("mode: " + reply.error().explain());
  } else if (!reply->ok && reply->error) {
    eprint(*reply->error);
  }
  return 0;
}

// ---- confirm -----------------------------------------------------------------------------

double confirmTimeout(const std::optional<std::string>& text) {
  // A parsed value is capped at kMaxConfirmTimeoutSec, so "30" gives 30 and "1e9" gives 604800.
  if (!text) return kDefaultConfirmTimeoutSec;
  auto value = platform::numbers::parseDouble(*text);
  // A time-out that is not finite or is negative cannot bound the wait: take the default.
  if (!value || !std::isfinite(*value) || *value < 0) return kDefaultConfirmTimeoutSec;
  return std::min(*value, kMaxConfirmTimeoutSec);
}

int confirmCommand(Args& args) {
  IPCRequest r = request(IPCOp::confirm);
  r.title = args.arg("--title").value_or("Cursor needs your decision");
  r.detail = args.arg("--detail");
  std::vector<std::string> options = args.argMany("--option");
  // With no --option the pair approve/deny is used. The default answer is the last option, so it
  // is "deny" unless --default says otherwise.
  if (options.empty()) options = {"approve", "deny"};
  const std::string defaultOption = args.arg("--default").value_or(options.back());
  const double timeout = confirmTimeout(args.arg("--timeout"));
  r.id = args.arg("--id");
  // A failed UUID is held rather than returned at once, so the request is still built; the failure
  // is reported below before any IPC is attempted.
  std::optional<std::string> idFailure;
  if (!r.id) {
    if (auto made = platform::random::uuid()) r.id = *made;
    else idFailure = made.error();
  }
  r.conversationId = args.arg("--conversation");
  r.project = args.arg("--project");
  r.topic = args.arg("--topic");
  r.allowMultiple = args.flag("--allow-multiple");
  auto source = args.arg("--source");
  auto cwd = args.arg("--cwd");

  // HostContext is captured from --source and --cwd and supplies the working directory and the
  // host, surface, workspace and socket values copied into the request.
  HostContext host = HostContext::capture(source, cwd, std::nullopt);
  r.options = std::move(options);
  r.defaultOption = defaultOption;
  r.timeout = timeout;
  r.cwd = host.cwd;
  r.host = host.host;
  r.surfaceId = host.surfaceId;
  r.workspaceId = host.workspaceId;
  r.socketPath = host.socketPath;
  r.confirmLampMode = "yellow";

  // Without an id nothing can be asked: the same answer as an application that did not reply.
  if (idFailure) {
    eprint("confirm: " + *idFailure);
    print(defaultOption);
    return 124;
  }
  // Five extra seconds of receive time-out let the client wait beyond the confirmation's own
  // time-out.
  auto reply = IPCClient::talk(r, timeout + 5);
  if (!reply) {
    print(defaultOption);
    return 124;
  }
  // A multi-select answer is every choice; the single choice would keep only one of them.
  if (reply->choices && !reply->choices->empty()) {
    // Choices are joined with ", ", so a reply of ["a", "b"] prints "a, b".
    std::string joined;
    for (const auto& c : *reply->choices) {
      if (!joined.empty()) joined += ", ";
      joined += c;
    }
    print(joined);
  } else {
    print(reply->choice.value_or(defaultOption));
  }
  // The printed text may be the default or a choice the application supplied. Only a successful
  // reply answered by a person gives 0; everything else gives 124.
  return reply->ok && reply->answeredByPerson() ? 0 : 124;
}

// ---- status ------------------------------------------------------------------------------

int statusCommand(Args& args) {
  const bool json = args.flag("--json");
  auto reply = IPCClient::talk(request(IPCOp::status), kQueryTimeoutSec);
  if (!reply) {
    // Not running is the state asked for; any other failure is an error.
    const bool notRunning = reply.error().kind == IPCClientError::Kind::noSocket;
    // The no-socket case names the expected socket file; other errors use the client's own
    // explanation.
    const std::string reason = notRunning ? "no socket at " + Paths::socketFile().string() : reply.error().explain();
    if (json) {
      // A script reads the same facts in the shape of a refusing application's reply.
      IPCReply failed;
      failed.error = reason;
      print(platform::json::pretty(failed.toJson()));
    } else if (notRunning) {
      print("app: NOT running (" + reason + ")");
    } else {
      eprint("error: " + reason);
    }
    // Every failure branch returns 1, with or without --json, so a script can rely on the status
    // alone.
    return 1;
  }
  if (json) {
    print(platform::json::pretty(reply->toJson()));
    // In JSON mode a refusing reply is still printed in full, and its ok flag sets the status.
    return reply->ok ? 0 : 1;
  }
  if (!reply->ok) {
    print("app: NOT running (" + reply->error.value_or("?") + ")");
    return 1;
  }
  const IPCReply& s = *reply;
  // A missing pid prints as 0 and a missing version as "?".
  print("app          : running (pid " + std::to_string(s.pid.value_or(0)) + ", v" + s.version.value_or("?") + ")");
  print("socket       : " + Paths::socketFile().string());
  // Only an uptime that fits a whole-second count is shown.
  if (s.uptimeSec && std::isfinite(*s.uptimeSec) && *s.uptimeSec >= -9223372036854775808.0 &&
      *s.uptimeSec < 9223372036854775808.0)
    print("uptime       : " + std::to_string(static_cast<long long>(*s.uptimeSec)) + "s");
  print("connected    : " + yesNo(s.connected));
  if (s.address) print("address      : " + *s.address);
  if (s.clientName) print("client       : " + *s.clientName);
  print("paired       : " + yesNo(s.pairingCodeSet));
  if (s.currentMode) print("mode         : " + *s.currentMode);
  print("caffeinate   : while-busy=" + onOff(s.caffeinateWhileBusy) + ", active=" + yesNo(s.caffeinateActive));
  if (s.lastError && !s.lastError->empty()) print("last error   : " + *s.lastError);
  // These counts are printed whenever the reply carries them, so a present zero still appears.
  if (s.reconnectAttempts) print("reconnects   : " + std::to_string(*s.reconnectAttempts));
  if (s.pendingConfirms) print("pending conf.: " + std::to_string(*s.pendingConfirms));
  // Codex keeps new hooks inactive until the user accepts them there.
  if (Installer::codexHooksStatus() == Installer::IntegrationStatus::installed())
    print("note         : Codex asks once to review these hooks");
  return 0;
}

// ---- pair --------------------------------------------------------------------------------

int pairCommand(Args& args) {
  auto code = args.arg("--code");
  if (!code) {
    eprint("usage: pair --code 123456 [--address host:port]");
    return 2;
  }
  // Exactly six ASCII digits are accepted; "12345a" or "1234567" are refused with status 2 before
  // anything is saved.
  bool sixDigits = code->size() == 6;
  for (char c : *code) sixDigits = sixDigits && c >= '0' && c <= '9';
  if (!sixDigits) {
    eprint("pairing code must be exactly 6 digits");
    return 2;
  }
  const auto address = args.arg("--address");
  const auto deviceName = args.arg("--device-name");
  // Read, changed and written under the settings file's lock: the desktop application may save too.
  auto saved = Config::update([&](Config& config) {
    config.pairingCode = *code;
    if (address) {
      config.address = *address;
      // An explicit address is also recorded as the last one seen.
      config.lastSeenAddress = *address;
    }
    if (deviceName) config.deviceName = *deviceName;
  });
  if (!saved) {
    eprint("save failed: " + saved.error());
    return 1;
  }
  // The file is already written when the reload is sent, so a reload that fails, for instance with
  // no application running, still ends in 0.
  print("saved → " + Paths::configFile().string());
  (void)IPCClient::talk(request(IPCOp::reload), kQueryTimeoutSec);
  return 0;
}

// ---- caffeinate --------------------------------------------------------------------------

int caffeinateCommand(Args& args) {
  if (args.empty()) {
    eprint("usage: caffeinate on|off|status");
    return 2;
  }
  const std::string word = args.takeFront();
  // The original word is kept for the error message, while only the lowered copy is matched, so
  // "ON" and "On" both enable.
  const std::string lowered = asciiLower(word);
  IPCRequest r = request(IPCOp::caffeinate);
  if (lowered == "on" || lowered == "enable" || lowered == "true" || lowered == "1") {
    r.enabled = true;
  } else if (lowered == "off" || lowered == "disable" || lowered == "false" || lowered == "0") {
    r.enabled = false;
  } else if (lowered != "status") {
    eprint("unknown: " + word);
    return 2;
  }
  auto reply = IPCClient::talk(r, kQueryTimeoutSec);
  if (!reply) {
    eprint("error: " + reply.error().explain());
    return 1;
  }
  // Prints the state the reply reports, not the value that was requested.
  print("caffeinate while-busy = " + onOff(reply->caffeinateWhileBusy) + "; active = " + yesNo(reply->caffeinateActive));
  return 0;
}

// ---- pair-window -------------------------------------------------------------------------

int pairWindowCommand(Args&) {
  auto reply = IPCClient::talk(request(IPCOp::openPairWindow), kQueryTimeoutSec);
  if (!reply) {
    eprint("pair-window: " + reply.error().explain());
    return 1;
  }
  if (!reply->ok) {
    eprint(reply->error.value_or("open pair-window failed"));
    return 1;
  }
  return 0;
}

// ---- log ---------------------------------------------------------------------------------

long long logLineCount(const std::optional<std::string>& text) {
  // Without -n, or with an empty value, 50 lines are shown.
  constexpr long long kDefault = 50;
  if (!text || text->empty()) return kDefault;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only one sign is taken, so a second one, as in "--5" or "+-5", gives 50.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return kDefault;
  unsigned long long magnitude = 0;
  // Parsing into an unsigned magnitude lets the negative range reach one further than the positive
  // one.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Any text the parse did not consume, as in "20x", gives the default instead of a partial
  // number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  constexpr unsigned long long kMax = 9'223'372'036'854'775'807ULL;
  // The limit is the largest long long, plus one for negatives, so "-9223372036854775808" is
  // accepted and "9223372036854775808" gives 50.
  if (magnitude > kMax + (negative ? 1 : 0)) return kDefault;
  // The most negative value is returned directly because negating its magnitude as a long long
  // would not fit.
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

int logCommand(Args& args) {
  const long long count = logLineCount(args.arg("-n"));
  const bool follow = args.flag("-f") || args.flag("--follow");
  const std::filesystem::path log = Paths::daemonLog();
  std::error_code ec;
  if (!std::filesystem::exists(log, ec)) {
    eprint("no log at " + log.string());
    return 1;
  }
  // The resolved tail path also serves as argv[0] for the child.
  const std::string tail = platform::tools::path("tail");
  std::vector<std::string> argv{tail};
  if (follow) argv.push_back("-f");
  // "--": a data root may begin with "-".
  for (std::string a : {std::string("-n"), std::to_string(count), std::string("--"), log.string()}) argv.push_back(a);
  // Both streams are flushed before the child starts, so text already printed here does not appear
  // after tail's output.
  std::fflush(stdout);
  std::fflush(stderr);
  platform::process::Options options;
  // With capture off, tail writes straight to this process's own standard output and error.
  options.captureOutput = false;
  auto result = platform::process::run(argv, options);
  if (!result) {
    std::string reason = result.error();
    const std::string prefix = "cannot start " + tail + ": ";
    // Strips the runner's "cannot start <tail>: " prefix so the message does not name the tool
    // twice.
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    eprint("log: cannot run " + tail + ": " + reason);
    return 1;
  }
  // A tail ended by a signal gives 128 plus the signal number, as shells report it; an interrupt
  // (signal 2) gives 130.
  if (result->signal != 0) return 128 + result->signal;
  return result->exitCode;
}

}  // namespace flarepost::cli
