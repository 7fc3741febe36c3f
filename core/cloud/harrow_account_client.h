#pragma once
// HTTP client of the maker's account service: sign-in by one-time code, Apple or
// Google token, token refresh and logout, relay tickets, devices, end-to-end key
// packages and the cloud copy of the global rules. Every call is one blocking
// exchange on the caller's thread (no retry, no refresh of its own); one client
// may serve any number of threads. Tokens, codes and tickets never appear in an
// error text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cloud/harrow_account_session.h"
#include "core/installer/cloud_rules.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"

namespace flarepost {

struct HarrowAuthResponse {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;  // seconds
  std::string userId;
  std::optional<std::string> deviceId;
  std::optional<std::string> relayWs;

  bool operator==(const HarrowAuthResponse&) const = default;
  static HarrowAuthResponse fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct HarrowRelayTicket {
  std::string ticket;
  std::optional<std::string> relayWs;
  std::optional<std::string> userId;

  bool operator==(const HarrowRelayTicket&) const = default;
  static HarrowRelayTicket fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

class HarrowAccountClient {
 public:
  enum class Role { mac, phone };
  static std::string_view rawValue(Role role);
  static std::optional<Role> roleFromRaw(std::string_view raw);

  // A non-2xx reply. `message` is the body's "error" text, else the body, else
  // (not UTF-8) the operation's fallback text.
  struct ErrorBody {
    std::string message;
    std::int64_t status = 0;
    bool isUnauthorized() const { return status == 401; }
    const std::string& errorDescription() const { return message; }
    bool operator==(const ErrorBody&) const = default;
  };
  // A 2xx reply that is not JSON or not the expected record; the text names the
  // key or the position, never the reply's content.
  struct DecodeError {
    std::string message;
    bool operator==(const DecodeError&) const = default;
  };
  // A request refused before sending (a device id that is not one path segment).
  struct InvalidRequest {
    std::string message;
    bool operator==(const InvalidRequest&) const = default;
  };
  using Error = std::variant<ErrorBody, platform::http::TransportError, DecodeError, InvalidRequest>;
  template <class T>
  using Result = std::expected<T, Error>;
  static std::string describe(const Error& error);

  // How requests travel: the time-out (60 s) and, for loopback test servers, an
  // extra trust anchor.
  struct Session {
    std::chrono::milliseconds timeout{60000};
    std::optional<std::filesystem::path> caFile;
  };

  struct KeyPackage {
    std::string ephemeralPub;
    std::string nonce;
    std::string ciphertext;
    bool operator==(const KeyPackage&) const = default;
  };

  // The base must be an https URL with a host (or http to loopback) with nothing
  // after the path, such as HarrowCloud::apiBase(); anything else is refused.
  static std::expected<HarrowAccountClient, std::string> make(std::string base, Session session);
  static std::expected<HarrowAccountClient, std::string> make(std::string base);

  const std::string& base() const { return base_; }

  Result<void> sendSMS(std::string_view phone) const;
  Result<void> sendEmail(std::string_view email) const;
  Result<HarrowAuthResponse> verifySMS(std::string_view phone, std::string_view code, std::string_view deviceId,
                                       Role role, std::string_view name) const;
  Result<HarrowAuthResponse> verifyEmail(std::string_view email, std::string_view code, std::string_view deviceId,
                                         Role role, std::string_view name) const;
  Result<HarrowAuthResponse> loginApple(std::string_view identityToken, std::string_view deviceId, Role role,
                                        std::string_view name) const;
  Result<HarrowAuthResponse> loginGoogle(std::string_view idToken, std::string_view deviceId, Role role,
                                         std::string_view name) const;
  Result<HarrowAuthResponse> refresh(std::string_view refreshToken, std::string_view deviceId, Role role) const;
  // Every failure is ignored.
  void logout(std::string_view refreshToken) const;
  Result<HarrowRelayTicket> relayTicket(std::string_view accessToken, std::string_view deviceId, Role role) const;
  // The objects of the reply's "devices" array; empty for any other shape.
  Result<std::vector<platform::json::Json>> listDevices(std::string_view accessToken) const;
  Result<void> upsertDevice(std::string_view accessToken, std::string_view id, Role role, std::string_view publicKey,
                            std::string_view name) const;
  // A non-2xx reply is an ErrorBody ("key package upload failed").
  Result<void> putE2E(std::string_view accessToken, std::string_view deviceId,
                      const std::optional<std::string>& macId, std::string_view ephemeralPub, std::string_view nonce,
                      std::string_view ciphertext) const;
  // No package for 404 or a 2xx without the three texts; any other status is an
  // ErrorBody ("key package fetch failed"), so a transient error never reads as "none".
  Result<std::optional<KeyPackage>> getE2E(std::string_view accessToken, std::string_view deviceId,
                                           const std::optional<std::string>& macId) const;
  Result<CloudRulesDocument> getRules(std::string_view accessToken) const;
  Result<CloudRulesDocument> putRules(std::string_view accessToken, const std::vector<CloudRuleRecord>& upserts,
                                      const std::vector<CloudRuleTombstone>& deletes) const;

  // The login to store for a sign-in answer: a fresh upper-case UUID when the answer
  // names no device, HarrowCloud::relayWS() when it names no relay, and an expiry at
  // least 60 s after now.
  static HarrowAccountSession toSession(const HarrowAuthResponse& response, Role role,
                                        std::optional<std::string> identityLabel,
                                        platform::clock::TimePoint now = platform::clock::Clock::now());

 private:
  HarrowAccountClient(std::string base, Session session) : base_(std::move(base)), session_(std::move(session)) {}

  struct Call {
    const char* method;
    std::string path;
    std::optional<std::string> bearer;
    std::optional<std::string> body;
  };
  Result<platform::http::Response> exchange(const Call& call) const;
  Result<std::string> post(std::string_view path, const platform::json::Json& body, std::string_view fallback) const;
  Result<HarrowAuthResponse> signIn(std::string_view path, const platform::json::Json& body) const;

  std::string base_;
  Session session_;
};

}  // namespace flarepost
