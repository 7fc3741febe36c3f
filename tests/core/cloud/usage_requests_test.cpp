#include "core/cloud/usage_requests.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/cloud/main_thread.h"
#include "platform/json_full.h"
#include "platform/tools.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace usage_requests_test {

using namespace flarepost;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using Failure = AgentUsageFetcher::FetchFailure;
namespace json = platform::json;

const char* kClaudeUsage = R"({"five_hour":{"utilization":42},"seven_day":{"utilization":7}})";
const char* kCodexUsage = R"({"rate_limit":{"primary_window":{"used_percent":30,"limit_window_seconds":18000}}})";

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A temporary HOME, fake `security` and `env` tools, and one loopback server for every vendor host.
struct Env {
  testsupport::TempHome home;
  testsupport::TempDir tools;
  HttpServer server;
  std::vector<std::pair<std::string, std::string>> logs;

  Env() {
    setVersionScript("echo '2.3.4 (Claude Code)'");
    setKeychainScript("exit 44");
  }
  ~Env() { platform::tools::reset(); }

  std::filesystem::path script(const std::string& name, const std::string& body) {
    auto path = tools.write(name, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // The keychain fake also leaves a mark, so a test can tell whether it was asked.
  void setKeychainScript(const std::string& body) {
    platform::tools::setPath("security", script("security", "touch '" + (tools / "asked").string() + "'\n" + body).string());
  }
  bool keychainAsked() const { return std::filesystem::exists(tools / "asked"); }
  void setVersionScript(const std::string& body) { platform::tools::setPath("env", script("env", body).string()); }

  ClaudeUsageOptions claude() const {
    ClaudeUsageOptions o;
    o.apiBase = server.baseUrl();
    o.authBase = server.baseUrl();
    o.clientId = "client-uuid";
    return o;
  }
  CodexUsageOptions codex() const {
    CodexUsageOptions o;
    o.webBase = server.baseUrl();
    return o;
  }
  AgentUsageFetcher::LogSink sink() {
    return [this](const std::string& level, const std::string& message) { logs.emplace_back(level, message); };
  }
  std::filesystem::path creds() const { return home.home() / ".claude/.credentials.json"; }
  void writeCreds(const std::string& text) {
    home.write(".claude/.credentials.json", text);
    ::chmod(creds().c_str(), 0600);
  }
  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }
};

const char* kCreds =
    R"({"claudeAiOauth":{"accessToken":"OLD-AT","refreshToken":"OLD-RT","scopes":["user:inference"]},"other":{"keep":1}})";

TEST(ClaudeUsageAPI, SendsTheExactHeadersWithTheFileToken) {
  Env env;
  env.writeCreds(kCreds);
  env.server.setDefaultReply(ScriptedReply::json(200, kClaudeUsage));
  auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_DOUBLE_EQ(*r->percentUsed, 0.42);
  EXPECT_EQ(r->provider, "claude");
  auto seen = env.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/oauth/usage");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer OLD-AT");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(seen[0].header("User-Agent"), "claude-code/2.3.4");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_FALSE(env.keychainAsked());
}

TEST(ClaudeUsageAPI, TokenSources) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string keychain;  // the fake's script body
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"top-level tokens", std::string(R"({"accessToken":"TOP","refreshToken":"R"})"), "exit 1", "TOP"},
      {"empty file token asks the keychain", std::string(R"({"claudeAiOauth":{"accessToken":""}})"),
       R"(echo '{"claudeAiOauth":{"accessToken":"KC"}}')", "KC"},
      {"keychain object without a token", std::nullopt, R"(echo '{"claudeAiOauth":{"refreshToken":"x"}}')",
       std::nullopt},
      {"keychain plain text is the token", std::nullopt, "printf '  raw-token \\n'", "raw-token"},
      {"keychain top-level object", std::nullopt, R"(echo '{"accessToken":"FLAT"}')", "FLAT"},
      {"keychain fails", std::nullopt, "echo TOKEN; exit 1", std::nullopt},
      {"keychain prints nothing", std::nullopt, "true", std::nullopt},
      {"malformed file falls back to the keychain", std::string("{nope"), "echo KC2", "KC2"},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.file) env.writeCreds(*c.file);
    env.setKeychainScript(c.keychain);
    EXPECT_EQ(ClaudeUsageAPI::readAccessToken(), c.token) << c.name;
  }
}

TEST(ClaudeUsageAPI, VersionComesFromTheFirstWordOrTheFallback) {
  const std::pair<std::string, std::string> cases[] = {
      {"echo '2.3.4 (Claude Code)'", "2.3.4"},
      {"echo '  1.0.9(beta)'", "1.0.9"},
      {"echo ''", "2.1.80"},
      {"printf '\\377\\376'", "2.1.80"},
      {"echo 3.0.0; exit 3", "3.0.0"},
  };
  for (const auto& [body, version] : cases) {
    Env env;
    env.setVersionScript(body);
    EXPECT_EQ(ClaudeUsageAPI::claudeVersion(), version) << body;
  }
  Env env;
  platform::tools::setPath("env", (env.tools / "no-such-tool").string());
  EXPECT_EQ(ClaudeUsageAPI::claudeVersion(), "2.1.80");
}

TEST(ClaudeUsageAPI, RefusedTokenIsRenewedOnceAndWrittenBack) {
  Env env;
  env.writeCreds(kCreds);
  env.server.enqueue(ScriptedReply::json(401, ""));
  env.server.enqueue(
      ScriptedReply::json(200, R"({"access_token":"NEW-AT","refresh_token":"NEW-RT","expires_in":3600})"));
  env.server.enqueue(ScriptedReply::json(200, kClaudeUsage));
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
  ASSERT_TRUE(r.has_value()) << r.error().message;

  auto renewals = env.requestsTo("/v1/oauth/token");
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].method, "POST");
  EXPECT_EQ(renewals[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(renewals[0].header("Authorization").has_value());
  EXPECT_EQ(json::parse(renewals[0].body),
            (json::Json{{"grant_type", "refresh_token"}, {"refresh_token", "OLD-RT"}, {"client_id", "client-uuid"}}));
  auto usage = env.requestsTo("/api/oauth/usage");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].header("Authorization"), "Bearer NEW-AT");

  auto file = json::parse(testsupport::readFile(env.creds()));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["other"], (json::Json{{"keep", 1}}));
  const auto& oauth = (*file)["claudeAiOauth"];
  EXPECT_EQ(oauth["accessToken"], "NEW-AT");
  EXPECT_EQ(oauth["refreshToken"], "NEW-RT");
  EXPECT_EQ(oauth["scopes"], json::Json::array({"user:inference"}));
  const auto expiresAt = oauth["expiresAt"].get<std::int64_t>();
  EXPECT_GE(expiresAt, before + 3'600'000);
  EXPECT_LE(expiresAt, before + 3'600'000 + 60'000);
  EXPECT_EQ(modeOf(env.creds()), 0600u);
  EXPECT_TRUE(env.logs.empty());
}

// Claude Code keeps its sign-in in the folder CLAUDE_CONFIG_DIR names (as it read it there,
// run against a stand-in server): the meter reads that file, and writes a renewal back to it.
// A value Claude Code reads from wherever it starts names no file: none is read or written.
TEST(ClaudeUsageAPI, TheSignInIsTheOneInTheFolderClaudeConfigDirNames) {
  Env env;
  env.writeCreds(R"({"claudeAiOauth":{"accessToken":"DEFAULT-AT","refreshToken":"DEFAULT-RT"}})");
  const std::string defaults = testsupport::readFile(env.creds());
  const auto moved = env.home.write("claude-config/.credentials.json", kCreds);
  {
    testsupport::ScopedEnv variable("CLAUDE_CONFIG_DIR", (env.home.home() / "claude-config").string());
    EXPECT_EQ(ClaudeUsageAPI::credentialsFile(), moved);
    env.server.enqueue(ScriptedReply::json(401, ""));
    env.server.enqueue(ScriptedReply::json(200, R"({"access_token":"NEW-AT","refresh_token":"NEW-RT"})"));
    env.server.enqueue(ScriptedReply::json(200, kClaudeUsage));
    auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto usage = env.requestsTo("/api/oauth/usage");
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].header("Authorization"), "Bearer OLD-AT");
    auto renewals = env.requestsTo("/v1/oauth/token");
    ASSERT_EQ(renewals.size(), 1u);
    EXPECT_EQ(json::parse(renewals[0].body).value_or(json::Json())["refresh_token"], "OLD-RT");
    auto file = json::parse(testsupport::readFile(moved));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["claudeAiOauth"]["accessToken"], "NEW-AT");
    EXPECT_EQ((*file)["claudeAiOauth"]["refreshToken"], "NEW-RT");
    EXPECT_EQ(testsupport::readFile(env.creds()), defaults);
  }
  const std::string renewed = testsupport::readFile(moved);
  testsupport::ScopedCurrentFolder here(env.home.home());
  for (const std::string& value : std::vector<std::string>{"claude-config", "~/claude-config", "~/.claude", "~"}) {
    SCOPED_TRACE(value);
    testsupport::ScopedEnv variable("CLAUDE_CONFIG_DIR", value);
    EXPECT_EQ(ClaudeUsageAPI::credentialsFile(), std::nullopt);
    EXPECT_EQ(ClaudeUsageAPI::readCredentialsFile(), std::nullopt);
    const std::size_t asked = env.server.requests().size();
    auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Failure::auth());
    EXPECT_EQ(env.server.requests().size(), asked);
  }
  EXPECT_EQ(testsupport::readFile(moved), renewed);
  EXPECT_EQ(testsupport::readFile(env.creds()), defaults);
  EXPECT_TRUE(env.logs.empty());
}

TEST(ClaudeUsageAPI, RewriteKeepsALinkedFileAndItsMode) {
  Env env;
  auto target = env.tools.write("store/creds.json", kCreds);
  ::chmod(target.c_str(), 0640);
  std::filesystem::create_directories(env.creds().parent_path());
  std::filesystem::create_symlink(target, env.creds());
  env.server.enqueue(ScriptedReply::json(401, ""));
  env.server.enqueue(ScriptedReply::json(200, R"({"access_token":"NEW-AT"})"));
  env.server.enqueue(ScriptedReply::json(200, kClaudeUsage));
  ASSERT_TRUE(ClaudeUsageAPI::fetch(env.claude(), env.sink()).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(env.creds()));
  EXPECT_EQ(modeOf(target), 0640u);
  auto file = json::parse(testsupport::readFile(target));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["claudeAiOauth"]["accessToken"], "NEW-AT");
  EXPECT_EQ((*file)["claudeAiOauth"]["refreshToken"], "OLD-RT");
  EXPECT_FALSE((*file)["claudeAiOauth"].contains("expiresAt"));
}

TEST(ClaudeUsageAPI, RenewalOutcomes) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;  // usage, renewal, usage again
    std::optional<Failure> failure;
    std::size_t renewals;
    bool fileChanged;
  };
  const Case cases[] = {
      {"renewal refused", {ScriptedReply::json(401, ""), ScriptedReply::json(400, R"({"error":"invalid_grant"})")},
       Failure::auth(), 1, false},
      {"refused again after renewal",
       {ScriptedReply::json(403, ""), ScriptedReply::json(200, R"({"access_token":"NEW-AT"})"),
        ScriptedReply::json(401, "")},
       Failure::auth(), 1, true},
      {"an array after renewal is a network failure",
       {ScriptedReply::json(401, ""), ScriptedReply::json(200, R"({"access_token":"NEW-AT"})"),
        ScriptedReply::json(200, "[]")},
       Failure::network("claude: not an object"), 1, true},
      {"renewal reply without an access token",
       {ScriptedReply::json(401, ""), ScriptedReply::json(200, R"({"refresh_token":"x"})")}, Failure::auth(), 1,
       false},
      {"server trouble after renewal",
       {ScriptedReply::json(401, ""), ScriptedReply::json(200, R"({"access_token":"NEW-AT"})"),
        ScriptedReply::json(500, "")},
       Failure::network("HTTP 500"), 1, true},
  };
  for (const Case& c : cases) {
    Env env;
    env.writeCreds(kCreds);
    for (const auto& reply : c.replies) env.server.enqueue(reply);
    auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), *c.failure) << c.name;
    EXPECT_EQ(env.requestsTo("/v1/oauth/token").size(), c.renewals) << c.name;
    EXPECT_EQ(testsupport::readFile(env.creds()) != kCreds, c.fileChanged) << c.name;
  }
}

TEST(ClaudeUsageAPI, NoRenewalWithoutAFileRefreshToken) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"token from the keychain, no file", std::nullopt},
      {"malformed file", std::string("{\"claudeAiOauth\":")},
      {"file without a refresh token", std::string(R"({"claudeAiOauth":{"accessToken":"AT"}})")},
      {"empty refresh token", std::string(R"({"claudeAiOauth":{"accessToken":"AT","refreshToken":""}})")},
      {"a JSON array", std::string("[1]")},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.file) env.writeCreds(*c.file);
    env.setKeychainScript("echo KC");
    env.server.setDefaultReply(ScriptedReply::json(403, ""));
    auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Failure::auth()) << c.name;
    EXPECT_EQ(env.requestsTo("/v1/oauth/token").size(), 0u) << c.name;
    if (c.file) {
      EXPECT_EQ(testsupport::readFile(env.creds()), *c.file) << c.name;
    }
  }
}

TEST(ClaudeUsageAPI, ANewerSignInOnDiskIsNeitherOverwrittenNorIgnored) {
  Env env;
  env.writeCreds(kCreds);
  const std::string theirs = R"({"claudeAiOauth":{"accessToken":"FILE-AT","refreshToken":"FILE-RT"}})";
  int usageCalls = 0;
  env.server.setHandler([&](const RecordedRequest& req) {
    if (req.path() == "/v1/oauth/token") {
      // Claude Code renews the same sign-in while our renewal is under way.
      env.writeCreds(theirs);
      return ScriptedReply::json(200, R"({"access_token":"OUR-AT","refresh_token":"OUR-RT"})");
    }
    return ++usageCalls == 1 ? ScriptedReply::json(401, "") : ScriptedReply::json(200, kClaudeUsage);
  });
  auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testsupport::readFile(env.creds()), theirs);
  auto usage = env.requestsTo("/api/oauth/usage");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[1].header("Authorization"), "Bearer FILE-AT");
}

// Meters that find the same sign-in refused at once spend its refresh token once: the
// token server here ends the sign-in when a spent refresh token comes back.
TEST(ClaudeUsageAPI, ParallelRefusalsRenewTheSignInOnce) {
  Env env;
  env.writeCreds(kCreds);
  std::mutex mutex;
  std::set<std::string> spent;
  bool revoked = false;
  env.server.setHandler([&](const RecordedRequest& req) {
    std::lock_guard<std::mutex> hold(mutex);
    if (req.path() == "/v1/oauth/token") {
      auto body = json::parse(req.body);
      const std::string token = body ? json::getString(*body, "refresh_token").value_or("") : "";
      if (revoked || token.empty() || !spent.insert(token).second) {
        revoked = true;
        return ScriptedReply::json(400, R"({"error":"invalid_grant"})");
      }
      return ScriptedReply::json(200, R"({"access_token":"NEW-AT","refresh_token":"NEW-RT","expires_in":3600})");
    }
    if (!revoked && req.header("Authorization") == "Bearer NEW-AT") return ScriptedReply::json(200, kClaudeUsage);
    return ScriptedReply::json(401, "");
  });

  constexpr int kMeters = 20;
  std::vector<AgentUsageFetcher::FetchResult> results(kMeters);
  {
    std::vector<std::thread> meters;
    for (int i = 0; i < kMeters; ++i)
      meters.emplace_back([&, i] { results[i] = ClaudeUsageAPI::fetch(env.claude(), {}); });
    for (auto& t : meters) t.join();
  }
  EXPECT_EQ(env.requestsTo("/v1/oauth/token").size(), 1u);
  EXPECT_FALSE(revoked);
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message;
  for (const auto& r : env.requestsTo("/api/oauth/usage")) {
    const auto auth = r.header("Authorization");
    EXPECT_TRUE(auth == "Bearer OLD-AT" || auth == "Bearer NEW-AT") << auth.value_or("");
  }
  auto file = json::parse(testsupport::readFile(env.creds()));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["claudeAiOauth"]["refreshToken"], "NEW-RT");
}

// Holds the size of files this process may write (root included) until destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST(ClaudeUsageAPI, ARenewedSignInThatCannotBeSavedIsReported) {
  Env env;
  env.writeCreds(kCreds);
  env.server.enqueue(ScriptedReply::json(401, ""));
  env.server.enqueue(ScriptedReply::json(200, R"({"access_token":"NEW-AT","refresh_token":"NEW-RT"})"));
  env.server.enqueue(ScriptedReply::json(200, kClaudeUsage));
  AgentUsageFetcher::FetchResult r;
  {
    FileSizeLimit limit(32);
    r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testsupport::readFile(env.creds()), kCreds);
  ASSERT_EQ(env.logs.size(), 1u);
  EXPECT_EQ(env.logs[0], (std::pair<std::string, std::string>{
                             "WARN", "AgentUsageFetcher[claude]: could not save the renewed Claude Code sign-in; run "
                                     "claude and sign in again if it asks"}));
}

TEST(ClaudeUsageAPI, StatusesAndBadHosts) {
  struct Case {
    ScriptedReply reply;
    Failure failure;
  };
  const Case cases[] = {
      {ScriptedReply::json(429, ""), Failure::network("HTTP 429")},
      {ScriptedReply::json(500, "oops"), Failure::network("HTTP 500")},
      {ScriptedReply::json(200, "{}"), Failure::badPayload("claude: no rate-limit windows")},
      {ScriptedReply::json(200, "[]"), Failure::badPayload("claude: not an object")},
  };
  for (const Case& c : cases) {
    Env env;
    env.writeCreds(R"({"accessToken":"AT"})");
    env.server.enqueue(c.reply);
    auto r = ClaudeUsageAPI::fetch(env.claude(), env.sink());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.failure);
  }
  Env env;
  env.writeCreds(R"({"accessToken":"AT"})");
  env.server.enqueue(ScriptedReply::json(200, "not json"));
  auto notJson = ClaudeUsageAPI::fetch(env.claude(), env.sink());
  ASSERT_FALSE(notJson.has_value());
  EXPECT_EQ(notJson.error().kind, Failure::Kind::network);

  auto options = env.claude();
  options.apiBase = "http://api.example.com";
  auto bad = ClaudeUsageAPI::fetch(options, env.sink());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Failure::badPayload("bad URL"));
  EXPECT_EQ(env.server.requestCount(), 1u);
}

TEST(CodexUsageAPI, HeadersTokensAndStatuses) {
  struct Case {
    const char* name;
    std::optional<std::string> auth;
    ScriptedReply reply;
    std::optional<Failure> failure;
    const char* bearer;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {"tokens with an account", std::string(R"({"tokens":{"access_token":"CT","account_id":"acc-1"}})"),
       ScriptedReply::json(200, kCodexUsage), std::nullopt, "Bearer CT", "acc-1"},
      {"empty account id", std::string(R"({"tokens":{"access_token":"CT","account_id":""}})"),
       ScriptedReply::json(200, kCodexUsage), std::nullopt, "Bearer CT", std::nullopt},
      {"top-level fallbacks", std::string(R"({"tokens":{"id_token":"x"},"access_token":"TOP","account_id":"acc-2"})"),
       ScriptedReply::json(200, kCodexUsage), std::nullopt, "Bearer TOP", "acc-2"},
      {"429", std::string(R"({"access_token":"CT"})"), ScriptedReply::json(429, ""), Failure::network("HTTP 429"),
       "Bearer CT", std::nullopt},
      {"500", std::string(R"({"access_token":"CT"})"), ScriptedReply::json(500, ""), Failure::network("HTTP 500"),
       "Bearer CT", std::nullopt},
      {"401", std::string(R"({"access_token":"CT"})"), ScriptedReply::json(401, ""), Failure::auth(), "Bearer CT",
       std::nullopt},
      {"wrong shape", std::string(R"({"access_token":"CT"})"), ScriptedReply::json(200, "{}"),
       Failure::badPayload("codex: no rate-limit windows"), "Bearer CT", std::nullopt},
      {"no auth file", std::nullopt, ScriptedReply::json(200, kCodexUsage), Failure::auth(), nullptr, std::nullopt},
      {"empty token", std::string(R"({"tokens":{"access_token":""}})"), ScriptedReply::json(200, kCodexUsage),
       Failure::auth(), nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    Env env;
    // Another Codex home is never consulted for the sign-in.
    testsupport::ScopedEnv codexHome("CODEX_HOME", (env.tools / "elsewhere").string());
    env.tools.write("elsewhere/auth.json", R"({"access_token":"WRONG"})");
    if (c.auth) env.home.write(".codex/auth.json", *c.auth);
    env.server.enqueue(c.reply);
    auto r = CodexUsageAPI::fetch(env.codex(), env.sink());
    if (c.failure) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->provider, "codex");
      EXPECT_EQ(r->windowLabel, "5-hour");
    }
    auto seen = env.server.requests();
    if (!c.bearer) {
      EXPECT_TRUE(seen.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].target, "/backend-api/wham/usage");
    EXPECT_EQ(seen[0].header("Authorization"), c.bearer) << c.name;
    EXPECT_EQ(seen[0].header("ChatGPT-Account-Id"), c.account) << c.name;
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "vireo-app/1.0.0");
  }
}

TEST(UsageMeters, FactoriesNameTheirCacheFiles) {
  testsupport::TempHome home;
  auto claude = AgentUsageFetcher::claude(nullptr, nullptr, ClaudeUsageOptions{});
  auto codex = AgentUsageFetcher::codex(nullptr, nullptr, CodexUsageOptions{});
  EXPECT_EQ(claude->provider(), "claude");
  EXPECT_EQ(claude->cacheURL(), home.dataRoot() / "claude_usage.json");
  EXPECT_EQ(codex->provider(), "codex");
  EXPECT_EQ(codex->cacheURL(), home.dataRoot() / "codex_usage.json");
}

TEST(UsageMeters, NoLogLineOfARunOfFailuresHoldsAToken) {
  Env env;
  env.writeCreds(R"({"claudeAiOauth":{"accessToken":"SECRET-AT","refreshToken":"SECRET-RT"}})");
  env.home.write(".codex/auth.json", R"({"tokens":{"access_token":"SECRET-CX","account_id":"SECRET-ACC"}})");
  // Every way a fetch can fail, with the tokens echoed back where a server could.
  const std::vector<ScriptedReply> replies = {
      ScriptedReply::json(500, "SECRET-AT"),
      ScriptedReply::json(200, "SECRET-AT is not json"),
      ScriptedReply::json(200, R"({"five_hour":"SECRET-AT"})"),
      ScriptedReply::json(401, "SECRET-AT"),
      ScriptedReply::json(400, "SECRET-RT"),
  };
  std::vector<std::string> lines;
  auto sink = [&lines](const std::string& level, const std::string& message) { lines.push_back(level + message); };
  for (const auto& reply : replies) {
    env.server.enqueue(reply);
    env.server.enqueue(reply);
    for (auto result : {ClaudeUsageAPI::fetch(env.claude(), sink), CodexUsageAPI::fetch(env.codex(), sink)}) {
      ASSERT_FALSE(result.has_value());
      lines.push_back(result.error().message);
    }
  }
  auto dead = env.claude();
  {
    HttpServer gone;
    dead.apiBase = gone.baseUrl();
  }
  lines.push_back(ClaudeUsageAPI::fetch(dead, sink).error().message);
  for (const auto& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace usage_requests_test
