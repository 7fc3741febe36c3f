#include "platform/json_full.h"
#include "core/cloud/usage_requests.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/cloud/provider_usage_parser.h"
#include "core/foundation/paths.h"
#include "platform/agent_homes.h"
#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "platform/json_full.h"

namespace flarepost {

namespace json = platform::json;
namespace http = platform::http;
using json::Json;
using Failure = AgentUsageFetcher::FetchFailure;
using FetchResult = AgentUsageFetcher::FetchResult;

namespace {

constexpr std::string_view kDefaultClaudeVersion = "2.1.80";
constexpr std::chrono::seconds kLockMargin{2};
constexpr std::string_view kSaveFailed =
    "AgentUsageFetcher[claude]: could not save the renewed Claude Code sign-in; run claude and sign in again if it asks";

std::int64_t nowSeconds() { return platform::clock::unixSeconds(platform::clock::Clock::now()); }

const Json* objectMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return (it != obj.end() && it->is_object()) ? &*it : nullptr;
}

std::optional<Json> readObject(const std::filesystem::path& path) {
  auto bytes = platform::files::read(path);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Holds an exclusive flock on a file for as long as it lives.
class AdvisoryLock {
 public:
  static std::optional<AdvisoryLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + wait;
    // flock has no timed form: poll the non-blocking try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
        ::close(fd);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return AdvisoryLock(fd);
  }
  AdvisoryLock(AdvisoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AdvisoryLock& operator=(AdvisoryLock&&) = delete;
  ~AdvisoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit AdvisoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

http::Request getRequest(std::string url, std::chrono::milliseconds timeout,
                         const std::optional<std::filesystem::path>& caFile) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.caFile = caFile;
  return req;
}

// The usage reply body, or the failure its status or transport gives.
std::expected<std::string, Failure> classify(const std::expected<http::Response, http::TransportError>& reply) {
  if (!reply) return std::unexpected(Failure::network(reply.error().message));
  if (reply->status == 200) return reply->body;
  if (reply->status == 401 || reply->status == 403) return std::unexpected(Failure::auth());
  return std::unexpected(Failure::network("HTTP " + std::to_string(reply->status)));
}

std::expected<std::string, Failure> getClaudeUsage(const ClaudeUsageOptions& options, const std::string& token) {
  if (!http::isAllowedEndpoint(options.apiBase)) return std::unexpected(Failure::badPayload("bad URL"));
  http::Request req = getRequest(options.apiBase + "/api/oauth/usage", options.timeout, options.caFile);
  req.headers = {{"Authorization", "Bearer " + token},
                 {"anthropic-beta", "oauth-2025-04-20"},
                 {"User-Agent", "claude-code/" + ClaudeUsageAPI::claudeVersion()},
                 {"Accept", "application/json"}};
  return classify(http::send(req));
}

// A refresh token is spent by its first use, and a token server that sees one used
// twice may end the sign-in: renewals take turns under one lock, and only a file that
// still holds the refused sign-in is renewed. Another meter's renewal (or Claude
// Code's own) is taken up instead. No lock, no renewal: a renewed sign-in that could
// not be saved would leave Claude Code holding a spent token.
std::optional<std::string> renewClaudeToken(const ClaudeUsageOptions& options, const std::string& refused,
                                            const AgentUsageFetcher::LogSink& log) {
  // Renewal works only from the credentials file; without a refresh token there, nothing to wait for.
  if (auto first = ClaudeUsageAPI::readCredentialsFile(); !first || !first->refreshToken || first->refreshToken->empty())
    return std::nullopt;
  if (!http::isAllowedEndpoint(options.authBase)) return std::nullopt;
  Paths::ensureDirs();
  // Long enough to outwait one renewal under way elsewhere.
  auto lock = AdvisoryLock::acquire(Paths::root() / "claude-credentials.lock", options.timeout + kLockMargin);
  if (!lock) return std::nullopt;
  auto creds = ClaudeUsageAPI::readCredentialsFile();
  if (!creds) return std::nullopt;
  if (creds->accessToken && !creds->accessToken->empty() && *creds->accessToken != refused) return creds->accessToken;
  if (!creds->refreshToken || creds->refreshToken->empty()) return std::nullopt;
  const std::string sent = *creds->refreshToken;

  http::Request req;
  req.method = "POST";
  req.url = options.authBase + "/v1/oauth/token";
  req.timeout = options.timeout;
  req.caFile = options.caFile;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::compact(Json{{"grant_type", "refresh_token"}, {"refresh_token", sent}, {"client_id", options.clientId}});
  auto reply = http::send(req);
  if (!reply || reply->status != 200) return std::nullopt;
  auto body = json::parse(reply->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto access = json::getString(*body, "access_token");
  if (!access) return std::nullopt;
  auto refresh = json::getString(*body, "refresh_token");
  auto expiresIn = json::getInt(*body, "expires_in");

  auto warn = [&] {
    if (log) log("WARN", std::string(kSaveFailed));
  };
  // Claude Code renews without our lock: only a file that still holds the token we spent is ours to rewrite.
  auto current = ClaudeUsageAPI::readCredentialsFile();
  if (!current) {
    warn();
    return access;
  }
  if (current->refreshToken != sent) {
    if (current->accessToken && !current->accessToken->empty()) return current->accessToken;
    return access;
  }
  Json root = current->root;
  Json tokens = objectMember(root, "claudeAiOauth") ? root["claudeAiOauth"] : Json::object();
  tokens["accessToken"] = *access;
  if (refresh) tokens["refreshToken"] = *refresh;
  if (expiresIn) {
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           platform::clock::Clock::now().time_since_epoch())
                           .count();
    // Bounded (a century) only so that the arithmetic cannot overflow.
    tokens["expiresAt"] = nowMs + std::clamp<std::int64_t>(*expiresIn, -3'155'760'000, 3'155'760'000) * 1000;
  }
  root["claudeAiOauth"] = std::move(tokens);
  std::string text;
  try {
    text = json::pretty(root);
  } catch (const std::exception&) {
    warn();
    return access;
  }
  const auto file = ClaudeUsageAPI::credentialsFile();
  if (!file || !platform::files::replaceKeepingMode(*file, text, 0600)) warn();
  return access;
}

}  // namespace

std::optional<std::filesystem::path> ClaudeUsageAPI::credentialsFile() {
  auto folder = platform::agent_homes::claudeConfigDir();
  if (!folder) return std::nullopt;
  return *folder / ".credentials.json";
}

std::optional<ClaudeUsageAPI::Creds> ClaudeUsageAPI::readCredentialsFile() {
  const auto file = credentialsFile();
  if (!file) return std::nullopt;
  auto root = readObject(*file);
  if (!root) return std::nullopt;
  const Json* oauth = objectMember(*root, "claudeAiOauth");
  const Json& tokens = oauth ? *oauth : *root;
  return Creds{json::getString(tokens, "accessToken"), json::getString(tokens, "refreshToken"), std::move(*root)};
}

std::optional<std::string> ClaudeUsageAPI::readKeychainToken() {
  auto raw = platform::keychain::genericPassword("Claude Code-credentials");
  if (!raw) return std::nullopt;
  std::string text = platform::text::trim(platform::text::sanitizeUtf8(*raw));
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return text;
  const Json* oauth = objectMember(*parsed, "claudeAiOauth");
  return json::getString(oauth ? *oauth : *parsed, "accessToken");
}

std::optional<std::string> ClaudeUsageAPI::readAccessToken() {
  auto creds = readCredentialsFile();
  if (creds && creds->accessToken && !creds->accessToken->empty()) return creds->accessToken;
  return readKeychainToken();
}

std::string ClaudeUsageAPI::claudeVersion() {
  platform::process::Options options;
  options.timeout = std::chrono::seconds(5);
  auto result = platform::process::run({platform::tools::path("env"), "claude", "--version"}, options);
  if (!result || !platform::text::isValidUtf8(result->out)) return std::string(kDefaultClaudeVersion);
  const std::string& out = result->out;
  std::size_t i = 0;
  auto separator = [](unsigned char c) { return c == '(' || c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < out.size() && separator(static_cast<unsigned char>(out[i]))) ++i;
  std::size_t j = i;
  while (j < out.size() && !separator(static_cast<unsigned char>(out[j]))) ++j;
  if (i == j) return std::string(kDefaultClaudeVersion);
  return out.substr(i, j - i);
}

FetchResult ClaudeUsageAPI::fetch(const ClaudeUsageOptions& options, const AgentUsageFetcher::LogSink& log) {
  auto token = readAccessToken();
  if (!token) return std::unexpected(Failure::auth());

  auto body = getClaudeUsage(options, *token);
  if (!body && body.error().kind == Failure::Kind::auth) {
    auto renewed = renewClaudeToken(options, *token, log);
    if (!renewed) return std::unexpected(Failure::auth());
    auto again = getClaudeUsage(options, *renewed);
    if (!again) return std::unexpected(again.error());
    auto parsed = ProviderUsageParser::claude(*again, nowSeconds());
    if (!parsed) return std::unexpected(Failure::network(parsed.error().message));
    return std::move(*parsed);
  }
  if (!body) return std::unexpected(body.error());
  auto parsed = ProviderUsageParser::claude(*body, nowSeconds());
  if (parsed) return std::move(*parsed);
  if (parsed.error().kind == ProviderUsageParser::ParseError::Kind::badPayload) {
    return std::unexpected(Failure::badPayload(parsed.error().message));
  }
  return std::unexpected(Failure::network(parsed.error().message));
}

std::filesystem::path CodexUsageAPI::authFile() { return platform::files::homeDir() / ".codex" / "auth.json"; }

std::optional<CodexUsageAPI::Auth> CodexUsageAPI::readAuth() {
  auto root = readObject(authFile());
  if (!root) return std::nullopt;
  const Json* tokensObj = objectMember(*root, "tokens");
  const Json& tokens = tokensObj ? *tokensObj : *root;
  auto access = json::getString(tokens, "access_token");
  if (!access) access = json::getString(*root, "access_token");
  if (!access || access->empty()) return std::nullopt;
  auto account = json::getString(tokens, "account_id");
  if (!account) account = json::getString(*root, "account_id");
  return Auth{std::move(*access), std::move(account)};
}

FetchResult CodexUsageAPI::fetch(const CodexUsageOptions& options, const AgentUsageFetcher::LogSink&) {
  auto auth = readAuth();
  if (!auth) return std::unexpected(Failure::auth());
  if (!http::isAllowedEndpoint(options.webBase)) return std::unexpected(Failure::badPayload("bad URL"));
  http::Request req = getRequest(options.webBase + "/backend-api/wham/usage", options.timeout, options.caFile);
  req.headers.emplace_back("Authorization", "Bearer " + auth->accessToken);
  if (auth->accountId && !auth->accountId->empty()) req.headers.emplace_back("ChatGPT-Account-Id", *auth->accountId);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("User-Agent", "vireo-app/1.0.0");
  auto body = classify(http::send(req));
  if (!body) return std::unexpected(body.error());
  auto parsed = ProviderUsageParser::codex(*body, nowSeconds());
  if (parsed) return std::move(*parsed);
  if (parsed.error().kind == ProviderUsageParser::ParseError::Kind::badPayload) {
    return std::unexpected(Failure::badPayload(parsed.error().message));
  }
  return std::unexpected(Failure::network(parsed.error().message));
}

std::shared_ptr<AgentUsageFetcher> AgentUsageFetcher::claude(OnUpdate onUpdate, LogSink log,
                                                             const ClaudeUsageOptions& options) {
  return make(
      "claude", "claude_usage.json", [options, log] { return ClaudeUsageAPI::fetch(options, log); },
      std::move(onUpdate), log);
}

std::shared_ptr<AgentUsageFetcher> AgentUsageFetcher::codex(OnUpdate onUpdate, LogSink log,
                                                            const CodexUsageOptions& options) {
  return make(
      "codex", "codex_usage.json", [options, log] { return CodexUsageAPI::fetch(options, log); },
      std::move(onUpdate), log);
}

}  // namespace flarepost
