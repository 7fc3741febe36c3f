#include "core/control/cursor_cdp_pages.h"

#include <algorithm>

#include "platform/json_full.h"
#include "platform/loopback_http.h"
#include "platform/loopback_url.h"

namespace flarepost::CursorCDPJumpClient {

namespace {

using platform::json::Json;

// Clamps to 0..86400 seconds like the paced spans, but reads the real steady clock, because
// network waits are not paced.
std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  auto limit = std::chrono::duration<double>(std::clamp(seconds, 0.0, 86400.0));
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

struct PageEntry {
  std::string webSocketUrl;
  std::optional<std::string> title;  // only when the title is text
};

// Entries of type "page" whose WebSocket URL points back at this endpoint on loopback:
// same host family and the endpoint's own port, so no other listener gets our scripts.
std::optional<std::vector<PageEntry>> pageList(const std::string& endpoint, double timeout) {
  auto body = synchronousData(endpoint + "/json", timeout);
  if (!body) return std::nullopt;
  auto json = platform::json::parse(*body);
  if (!json || !json->is_array()) return std::nullopt;
  auto endpointUrl = platform::url::parse(endpoint);
  auto endpointPort = endpointUrl ? platform::url::effectivePort(*endpointUrl) : std::nullopt;
  std::vector<PageEntry> pages;
  for (const auto& entry : *json) {
    // One non-object entry rejects the whole list instead of being skipped, so agentsPage returns
    // none and idePages returns an empty vector.
    if (!entry.is_object()) return std::nullopt;
    if (platform::json::getString(entry, "type") != "page") continue;
    auto ws = platform::json::getString(entry, "webSocketDebuggerUrl");
    if (!ws) continue;
    auto url = platform::url::parse(*ws);
    if (!url || (url->host != "127.0.0.1" && url->host != "localhost")) continue;
    // If the endpoint has no port that can be resolved, endpointPort is empty and no set port
    // equals it, so every page is dropped.
    if (!url->port || url->port != endpointPort) continue;
    pages.push_back(PageEntry{*ws, platform::json::getString(entry, "title")});
  }
  return pages;
}

}  // namespace

CdpConnectionSettings makeCDPSession() { return CdpConnectionSettings{}; }

std::optional<std::string> synchronousData(const std::string& url, double timeout) {
  auto response = platform::loopback_http::get(url, deadlineAfter(timeout));
  if (!response || response->status != 200) return std::nullopt;
  return std::move(response->body);
}

std::optional<std::string> agentsPage(const std::string& endpoint, double timeout) {
  auto pages = pageList(endpoint, timeout);
  if (!pages) return std::nullopt;
  for (const auto& page : *pages) {
    // The first match in list order wins; an entry whose title is not text never matches.
    if (page.title == kAgentsWindowTitle) return page.webSocketUrl;
  }
  return std::nullopt;
}

std::vector<std::string> idePages(const std::string& endpoint, double timeout) {
  auto pages = pageList(endpoint, timeout);
  if (!pages) return {};
  std::vector<std::string> out;
  for (const auto& page : *pages) {
    if (page.title != kAgentsWindowTitle) out.push_back(page.webSocketUrl);
  }
  return out;
}

}  // namespace flarepost::CursorCDPJumpClient
