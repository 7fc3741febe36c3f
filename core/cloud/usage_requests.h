#pragma once
// The vendor requests behind the Claude Code and Codex usage meters. Each reads
// the user's own sign-in of the agent (its files, and for Claude Code the
// keychain), asks the vendor's usage endpoint, and gives a snapshot or a
// FetchFailure. Claude Code's refused access token is renewed once from its
// credentials file, by one meter or process at a time (the others take up the
// renewed token). No token reaches a log line or a failure text.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/cloud/agent_usage_fetcher.h"
#include "platform/json_full.h"

namespace flarepost {

// Where the requests go. The defaults are the vendors' public services; tests
// point them at loopback (any override must be https, or http to loopback).
struct ClaudeUsageOptions {
  std::string apiBase = "https://api.anthropic.com";      // "/api/oauth/usage"
  std::string authBase = "https://console.anthropic.com";  // "/v1/oauth/token"
  std::string clientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";  // Claude Code's public OAuth client
  std::chrono::milliseconds timeout{8000};
  std::optional<std::filesystem::path> caFile;  // extra trust anchor (tests)
};

struct CodexUsageOptions {
  std::string webBase = "https://chatgpt.com";  // "/backend-api/wham/usage"
  std::chrono::milliseconds timeout{8000};
  std::optional<std::filesystem::path> caFile;
};

struct ClaudeUsageAPI {
  struct Creds {
    std::optional<std::string> accessToken;
    std::optional<std::string> refreshToken;
    platform::json::Json root;  // the file's whole top-level object
  };

  // Never throws. The sink only hears of a renewed sign-in that could not be saved.
  static AgentUsageFetcher::FetchResult fetch(const ClaudeUsageOptions& options, const AgentUsageFetcher::LogSink& log);

  // ".credentials.json" in Claude Code's folder (~/.claude, or CLAUDE_CONFIG_DIR's, where
  // Claude Code keeps it then); none while that variable names no single folder.
  static std::optional<std::filesystem::path> credentialsFile();
  static std::optional<Creds> readCredentialsFile();
  // The keychain's "Claude Code-credentials" password: its access token, or the text itself.
  static std::optional<std::string> readKeychainToken();
  // The file's access token when not empty, else the keychain's.
  static std::optional<std::string> readAccessToken();
  // What `claude --version` prints first, else "2.1.80".
  static std::string claudeVersion();
};

struct CodexUsageAPI {
  struct Auth {
    std::string accessToken;  // never empty
    std::optional<std::string> accountId;
  };

  static AgentUsageFetcher::FetchResult fetch(const CodexUsageOptions& options, const AgentUsageFetcher::LogSink& log);

  // ".codex/auth.json" under HOME (CODEX_HOME does not apply).
  static std::filesystem::path authFile();
  static std::optional<Auth> readAuth();
};

}  // namespace flarepost
