#pragma once
// Cursor's usage meter: reads the sign-in token of the Cursor editor from its global
// state database, asks Cursor's web service for the usage summary of the current
// billing cycle and publishes the amounts (in cents) through the shared usage-meter
// loop, with its own cadence (300 s, 60 s once the cycle has ended or after a failed
// request, 1800 s without a usable sign-in). No token reaches a log line.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cloud/usage_meter_loop.h"
#include "core/cloud/usage_snapshots.h"

namespace flarepost {

// Where the request goes. Tests point it at loopback (any override must be https,
// or http to loopback).
struct CursorUsageOptions {
  std::string webBase = "https://cursor.com";  // "/api/usage-summary"
  std::chrono::milliseconds timeout{8000};
  std::optional<std::filesystem::path> caFile;  // extra trust anchor (tests)
  // How long the token read waits for Cursor's own writers.
  std::chrono::milliseconds busyTimeout{5000};
};

class CursorUsageFetcher final : public UsageMeterLoop<CursorUsageSnapshot> {
 public:
  static constexpr double defaultPollIntervalSec = 300;
  static constexpr double cycleResetPollIntervalSec = 60;
  static constexpr double authRetryIntervalSec = 1800;
  static constexpr double networkRetryIntervalSec = 60;

  struct Credentials {
    std::string accessToken;
    std::string userId;
    bool operator==(const Credentials&) const = default;
  };

  // A stopped meter. Defaults: "cursor_usage.json" in the data root, and Cursor's own
  // state database (no environment variable moves it). Nothing is read or started.
  static std::shared_ptr<CursorUsageFetcher> make(OnUpdate onUpdate, LogSink log,
                                                  std::optional<std::filesystem::path> cacheURL = std::nullopt,
                                                  std::optional<std::filesystem::path> stateDbPath = std::nullopt,
                                                  CursorUsageOptions options = {},
                                                  UsageMeterTiming timing = UsageMeterTiming::system());

  // "User/globalStorage/state.vscdb" in Cursor's user-data folder.
  static std::filesystem::path defaultStateDbPath();

  // The snapshot's billing-cycle end (an internet date-time, with or without fractional
  // seconds) is not after `now`. A missing or unreadable end never counts as ended.
  static bool isBillingCycleExpired(const CursorUsageSnapshot& snapshot, platform::clock::TimePoint now);
  // The user id in a JSON Web Token's "sub" (after its first "|"); none when unusable.
  static std::optional<std::string> extractWorkosId(std::string_view jwt);
  // The usage reply as a fresh snapshot fetched at `fetchedAt`; a member of the wrong type
  // or a body that is no object fails with the decoder's description.
  static std::expected<CursorUsageSnapshot, std::string> decodeUsage(std::string_view body, std::int64_t fetchedAt);

  // The sign-in from the state database: none without a database, token or usable user id;
  // an error when the database exists but cannot be read (locked, damaged).
  std::expected<std::optional<Credentials>, std::string> readCredentials() const;

  const std::filesystem::path& stateDbPath() const { return stateDbPath_; }

  struct Token {};  // construction goes through make()
  CursorUsageFetcher(Token, OnUpdate onUpdate, LogSink log, std::filesystem::path cacheURL,
                     std::filesystem::path stateDbPath, CursorUsageOptions options, UsageMeterTiming timing);

 private:
  struct UsageError {
    enum class Kind { network, badPayload, auth };
    Kind kind;
    std::string message;
  };

  std::pair<CursorUsageSnapshot, double> fetchOnce() override;
  void markCached(CursorUsageSnapshot& cached) override;
  std::expected<CursorUsageSnapshot, UsageError> performRequest(const Credentials& creds);
  std::pair<CursorUsageSnapshot, double> succeeded(CursorUsageSnapshot snapshot);
  CursorUsageSnapshot staleFallback(const std::string& reason);

  const std::filesystem::path stateDbPath_;
  const CursorUsageOptions options_;
};

}  // namespace flarepost
