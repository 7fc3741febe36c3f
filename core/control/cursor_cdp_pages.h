#pragma once
// HTTP to a DevTools endpoint: the settings every connection uses and the page lists.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace flarepost::CursorCDPJumpClient {

// What every DevTools connection is made with. The loopback clients honour them by
// construction: they know no proxy, cookie store or cache.
struct CdpConnectionSettings {
  bool useProxy = false;
  bool sendCookies = false;
  bool acceptCookies = false;
  bool useCache = false;
  std::chrono::seconds requestTimeLimit{30};  // upper bound of any single wait
};
CdpConnectionSettings makeCDPSession();

inline constexpr std::string_view kAgentsWindowTitle = "Cursor Agents";

// One GET; the body only when the answer came by `timeout` seconds with status 200.
std::optional<std::string> synchronousData(const std::string& url, double timeout);

// The WebSocket URL of the endpoint's agents-window page ("Cursor Agents"), or none.
std::optional<std::string> agentsPage(const std::string& endpoint, double timeout);
// The WebSocket URLs of the endpoint's other pages, in list order.
std::vector<std::string> idePages(const std::string& endpoint, double timeout);

}  // namespace flarepost::CursorCDPJumpClient
