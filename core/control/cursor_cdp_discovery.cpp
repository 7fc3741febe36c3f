/*
 * Collects the command lines of the current user's processes from ps, keeps those that mention
 * Cursor, and turns their debugging flags into local DevTools endpoints. If no remote debugging
 * port is found it falls back to inspector ports, and after that to a port file in the home
 * directory. discoverySnapshot ties these steps together: it asks the route cache first and stores
 * a fresh result under the time the work began.
 */
#include "core/control/cursor_cdp_discovery.h"

#include <charconv>
#include <set>
#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

// If ps runs longer than this, cursorProcessCommands returns an empty list.
constexpr std::chrono::seconds kPsTimeLimit{10};
// Used when an inspector flag carries no port of two to five digits.
constexpr int kInspectDefaultPort = 9229;

// ASCII digits only: ICU's \d also takes other scripts' digits, which are no port.
std::optional<long long> parseDecimal(std::string_view s) {
  // from_chars accepts a leading '-' but not '+', and the end-pointer check refuses trailing text,
  // so "9222" parses while "9222 " or "92a" gives none.
  if (s.empty()) return std::nullopt;
  long long value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

// Port 0, negative values and anything above 65535 are refused.
bool inPortRange(long long port) { return port >= 1 && port <= 65535; }

std::optional<long long> portFile() {
  auto text = platform::files::read(platform::files::homeDir() / ".harrow" / "cursor_cdp_port");
  if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
  std::string trimmed = platform::text::trim(*text);
  std::string_view digits = trimmed;
  bool negative = false;
  // One leading sign is removed by hand: "+9222" gives 9222, while "-9222" parses but then fails
  // the range check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A second sign, as in "+-9222" or "--9222", is refused here, because from_chars would otherwise
  // read that '-' itself.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  auto value = parseDecimal(digits);
  if (!value) return std::nullopt;
  long long port = negative ? -*value : *value;
  if (!inPortRange(port)) return std::nullopt;
  return port;
}

}  // namespace

std::vector<std::string> ownUserCommands(const std::vector<std::string>& lines) {
  // The uid is compared as decimal text with the first space-separated field, so " 501 /bin/zsh"
  // for uid 501 yields "/bin/zsh"; only spaces are skipped, not tabs.
  const std::string ownUid = std::to_string(::getuid());
  std::vector<std::string> commands;
  for (const auto& line : lines) {
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto space = rest.find(' ');
    if (space == std::string_view::npos || rest.substr(0, space) != ownUid) continue;
    rest.remove_prefix(space);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // A line that holds only a uid adds nothing.
    if (!rest.empty()) commands.emplace_back(rest);
  }
  return commands;
}

std::vector<std::string> cursorProcessCommands() {
  platform::process::Options options;
  options.timeout = kPsTimeLimit;
  auto result = platform::process::run({platform::tools::path("ps"), "-axo", "uid=,command="}, options);
  if (!result || result->timedOut || !platform::text::isValidUtf8(result->out)) return {};
  return ownUserCommands(platform::text::split(result->out, '\n'));
}

std::vector<std::string> debugEndpoints(const std::vector<std::string>& commands) {
  auto remote = platform::text::Regex::compile(R"(--remote-debugging-port(?:=|\s+)(\d{2,5}))");
  // A missing or one-digit inspector port leaves group 1 unmatched and the default is used:
  // "--inspect" or "--inspect-brk" gives 9229, while "--inspect=9230" gives 9230.
  auto inspect = platform::text::Regex::compile(R"(--inspect(?:-brk)?(?:=(\d{2,5}))?)");
  if (!remote || !inspect) return {};

  std::vector<const std::string*> cursorLines;
  for (const auto& command : commands) {
    // The test is a case-insensitive substring match anywhere on the line, arguments included.
    if (platform::text::containsCaseInsensitive(command, "Cursor")) cursorLines.push_back(&command);
  }

  std::set<long long> taken;
  std::vector<std::string> endpoints;
  // Ports are kept in first-seen order and repeats are dropped, so two processes that name the
  // same port yield one endpoint.
  auto add = [&](long long port) {
    if (taken.insert(port).second) endpoints.push_back("http://127.0.0.1:" + std::to_string(port));
  };

  for (const auto* line : cursorLines) {
    for (const auto& match : remote->all(*line)) {
      auto port = parseDecimal(match.str(1));
      if (port && inPortRange(*port)) add(*port);
    }
  }
  // Inspector ports are consulted only when no Cursor line names a remote debugging port.
  if (endpoints.empty()) {
    for (const auto* line : cursorLines) {
      for (const auto& match : inspect->all(*line)) {
        auto port = match.matched(1) ? parseDecimal(match.str(1)) : std::nullopt;
        long long value = port.value_or(kInspectDefaultPort);
        // Out-of-range ports would form no usable endpoint.
        if (inPortRange(value)) add(value);
      }
    }
  }
  if (endpoints.empty()) {
    if (auto port = portFile()) add(*port);
  }
  return endpoints;
}

DiscoverySnapshot discoverySnapshot() {
  auto& cache = routeCache();
  // The time is taken before ps runs, so the cached entry's age counts from the start of
  // discovery.
  auto startedAt = cache.now();
  if (auto cached = cache.discovery(startedAt)) return *cached;
  DiscoverySnapshot snapshot;
  snapshot.commands = cursorProcessCommands();
  snapshot.endpoints = debugEndpoints(snapshot.commands);
  cache.storeDiscovery(startedAt, snapshot);
  return snapshot;
}

}  // namespace flarepost::CursorCDPJumpClient
