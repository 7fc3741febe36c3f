#include "platform/json_full.h"
#include "core/cloud/harrow_account_client.h"

#include <algorithm>

#include "core/cloud/harrow_cloud.h"
#include "platform/random.h"
#include "platform/text.h"

namespace flarepost {

namespace json = platform::json;
namespace http = platform::http;
using json::Json;

namespace {

using Client = HarrowAccountClient;

constexpr std::string_view kRequestFailed = "request failed";

std::unexpected<Client::Error> fail(Client::Error e) { return std::unexpected(std::move(e)); }

// The reply of a non-2xx status, in the order of preference of its message.
std::optional<Client::ErrorBody> requireOK(const http::Response& reply, std::string_view fallback) {
  if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
  Client::ErrorBody error{std::string(fallback), reply.status};
  auto parsed = json::parse(reply.body);
  if (parsed && parsed->is_object()) {
    if (auto text = json::getString(*parsed, "error")) {
      error.message = std::move(*text);
      return error;
    }
  }
  if (platform::text::isValidUtf8(reply.body)) error.message = reply.body;
  return error;
}

// Parse failures name the position only: the reply may carry tokens.
Client::Result<Json> parseReply(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(Client::DecodeError{"reply is not JSON"});
  return std::move(*parsed);
}

template <class T>
Client::Result<T> decodeReply(const std::string& body) {
  auto parsed = parseReply(body);
  if (!parsed) return fail(parsed.error());
  auto record = json::decodeValue<T>(*parsed);
  if (!record) return fail(Client::DecodeError{"reply: " + record.error()});
  return std::move(*record);
}

Json textBody(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  Json j = Json::object();
  for (const auto& [key, value] : members) j[key] = std::string(value);
  return j;
}

// One path segment: "", "." and ".." would change the path the request reaches.
std::optional<std::string> pathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return http::percentEncode(id);
}

}  // namespace

std::string_view HarrowAccountClient::rawValue(Role role) { return role == Role::mac ? "mac" : "phone"; }

std::optional<HarrowAccountClient::Role> HarrowAccountClient::roleFromRaw(std::string_view raw) {
  if (raw == "mac") return Role::mac;
  if (raw == "phone") return Role::phone;
  return std::nullopt;
}

std::string HarrowAccountClient::describe(const Error& error) {
  return std::visit([](const auto& e) { return e.message; }, error);
}

HarrowAuthResponse HarrowAuthResponse::fromJson(const Json& j) {
  HarrowAuthResponse r;
  r.accessToken = json::req<std::string>(j, "access_token");
  r.refreshToken = json::req<std::string>(j, "refresh_token");
  r.expiresIn = json::req<std::int64_t>(j, "expires_in");
  r.userId = json::req<std::string>(j, "user_id");
  r.deviceId = json::opt<std::string>(j, "device_id");
  r.relayWs = json::opt<std::string>(j, "relay_ws");
  return r;
}

Json HarrowAuthResponse::toJson() const {
  Json j = Json::object();
  json::put(j, "access_token", accessToken);
  json::put(j, "refresh_token", refreshToken);
  json::put(j, "expires_in", expiresIn);
  json::put(j, "user_id", userId);
  json::put(j, "device_id", deviceId);
  json::put(j, "relay_ws", relayWs);
  return j;
}

HarrowRelayTicket HarrowRelayTicket::fromJson(const Json& j) {
  return HarrowRelayTicket{json::req<std::string>(j, "ticket"), json::opt<std::string>(j, "relay_ws"),
                           json::opt<std::string>(j, "user_id")};
}

Json HarrowRelayTicket::toJson() const {
  Json j = Json::object();
  json::put(j, "ticket", ticket);
  json::put(j, "relay_ws", relayWs);
  json::put(j, "user_id", userId);
  return j;
}

std::expected<HarrowAccountClient, std::string> HarrowAccountClient::make(std::string base, Session session) {
  if (!http::isAllowedEndpoint(base)) {
    return std::unexpected("account service base must be https, or http to this machine");
  }
  // Paths are appended to the base as text; a query, fragment or final slash would misplace them.
  if (base.find_first_of("?#") != std::string::npos || base.ends_with('/')) {
    return std::unexpected("account service base must end with its host or path");
  }
  return HarrowAccountClient(std::move(base), std::move(session));
}

std::expected<HarrowAccountClient, std::string> HarrowAccountClient::make(std::string base) {
  return make(std::move(base), Session{});
}

HarrowAccountClient::Result<http::Response> HarrowAccountClient::exchange(const Call& call) const {
  http::Request request;
  request.method = call.method;
  request.url = base_ + call.path;
  request.timeout = session_.timeout;
  request.caFile = session_.caFile;
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = call.body;
  }
  if (call.bearer) request.headers.emplace_back("Authorization", "Bearer " + *call.bearer);
  auto reply = http::send(request);
  if (!reply) return fail(reply.error());
  return std::move(*reply);
}

HarrowAccountClient::Result<std::string> HarrowAccountClient::post(std::string_view path, const Json& body,
                                                                   std::string_view fallback) const {
  auto reply = exchange(Call{"POST", std::string(path), std::nullopt, json::compact(body)});
  if (!reply) return fail(reply.error());
  if (auto error = requireOK(*reply, fallback)) return fail(std::move(*error));
  return std::move(reply->body);
}

HarrowAccountClient::Result<HarrowAuthResponse> HarrowAccountClient::signIn(std::string_view path,
                                                                            const Json& body) const {
  auto reply = post(path, body, kRequestFailed);
  if (!reply) return fail(reply.error());
  return decodeReply<HarrowAuthResponse>(*reply);
}

HarrowAccountClient::Result<void> HarrowAccountClient::sendSMS(std::string_view phone) const {
  auto reply = post("/v1/auth/sms/send", textBody({{"phone", phone}}), kRequestFailed);
  if (!reply) return fail(reply.error());
  return {};
}

HarrowAccountClient::Result<void> HarrowAccountClient::sendEmail(std::string_view email) const {
  auto reply = post("/v1/auth/email/send", textBody({{"email", email}}), kRequestFailed);
  if (!reply) return fail(reply.error());
  return {};
}

HarrowAccountClient::Result<HarrowAuthResponse> HarrowAccountClient::verifySMS(std::string_view phone,
                                                                               std::string_view code,
                                                                               std::string_view deviceId, Role role,
                                                                               std::string_view name) const {
  return signIn("/v1/auth/sms/verify", textBody({{"phone", phone},
                                                 {"code", code},
                                                 {"device_id", deviceId},
                                                 {"role", rawValue(role)},
                                                 {"name", name}}));
}

HarrowAccountClient::Result<HarrowAuthResponse> HarrowAccountClient::verifyEmail(std::string_view email,
                                                                                 std::string_view code,
                                                                                 std::string_view deviceId, Role role,
                                                                                 std::string_view name) const {
  return signIn("/v1/auth/email/verify", textBody({{"email", email},
                                                   {"code", code},
                                                   {"device_id", deviceId},
                                                   {"role", rawValue(role)},
                                                   {"name", name}}));
}

HarrowAccountClient::Result<HarrowAuthResponse> HarrowAccountClient::loginApple(std::string_view identityToken,
                                                                                std::string_view deviceId, Role role,
                                                                                std::string_view name) const {
  return signIn("/v1/auth/apple", textBody({{"identity_token", identityToken},
                                            {"device_id", deviceId},
                                            {"role", rawValue(role)},
                                            {"name", name}}));
}

HarrowAccountClient::Result<HarrowAuthResponse> HarrowAccountClient::loginGoogle(std::string_view idToken,
                                                                                 std::string_view deviceId, Role role,
                                                                                 std::string_view name) const {
  return signIn("/v1/auth/google", textBody({{"id_token", idToken},
                                             {"device_id", deviceId},
                                             {"role", rawValue(role)},
                                             {"name", name}}));
}

HarrowAccountClient::Result<HarrowAuthResponse> HarrowAccountClient::refresh(std::string_view refreshToken,
                                                                             std::string_view deviceId,
                                                                             Role role) const {
  return signIn("/v1/auth/refresh",
                textBody({{"refresh_token", refreshToken}, {"device_id", deviceId}, {"role", rawValue(role)}}));
}

void HarrowAccountClient::logout(std::string_view refreshToken) const {
  (void)post("/v1/auth/logout", textBody({{"refresh_token", refreshToken}}), kRequestFailed);
}

HarrowAccountClient::Result<HarrowRelayTicket> HarrowAccountClient::relayTicket(std::string_view accessToken,
                                                                                std::string_view deviceId,
                                                                                Role role) const {
  auto reply = exchange(Call{"POST", "/v1/relay/ticket", std::string(accessToken),
                             json::compact(textBody({{"device_id", deviceId}, {"role", rawValue(role)}}))});
  if (!reply) return fail(reply.error());
  if (auto error = requireOK(*reply, "ticket failed")) return fail(std::move(*error));
  return decodeReply<HarrowRelayTicket>(reply->body);
}

HarrowAccountClient::Result<std::vector<Json>> HarrowAccountClient::listDevices(std::string_view accessToken) const {
  auto reply = exchange(Call{"GET", "/v1/devices", std::string(accessToken), std::nullopt});
  if (!reply) return fail(reply.error());
  if (auto error = requireOK(*reply, "devices failed")) return fail(std::move(*error));
  auto parsed = parseReply(reply->body);
  if (!parsed) return fail(parsed.error());
  std::vector<Json> devices;
  const Json* list = parsed->is_object() ? json::getArray(*parsed, "devices") : nullptr;
  if (!list || !std::all_of(list->begin(), list->end(), [](const Json& d) { return d.is_object(); })) return devices;
  devices.assign(list->begin(), list->end());
  return devices;
}

HarrowAccountClient::Result<void> HarrowAccountClient::upsertDevice(std::string_view accessToken, std::string_view id,
                                                                    Role role, std::string_view publicKey,
                                                                    std::string_view name) const {
  Json body = textBody({{"id", id}, {"role", rawValue(role)}, {"public_key", publicKey}, {"name", name}});
  auto reply = exchange(Call{"PUT", "/v1/devices", std::string(accessToken), json::compact(body)});
  if (!reply) return fail(reply.error());
  if (auto error = requireOK(*reply, "device upsert failed")) return fail(std::move(*error));
  return {};
}

HarrowAccountClient::Result<void> HarrowAccountClient::putE2E(std::string_view accessToken, std::string_view deviceId,
                                                              const std::optional<std::string>& macId,
                                                              std::string_view ephemeralPub, std::string_view nonce,
                                                              std::string_view ciphertext) const {
  Json body = textBody(
      {{"device_id", deviceId}, {"ephemeral_pub", ephemeralPub}, {"nonce", nonce}, {"ciphertext", ciphertext}});
  if (macId && !macId->empty()) body["mac_id"] = *macId;
  auto reply = exchange(Call{"PUT", "/v1/e2e/packages", std::string(accessToken), json::compact(body)});
  if (!reply) return fail(reply.error());
  if (auto error = requireOK(*reply, "key package upload failed")) return fail(std::move(*error));
  return {};
}

HarrowAccountClient::Result<std::optional<HarrowAccountClient::KeyPackage>> HarrowAccountClient::getE2E(
    std::string_view accessToken, std::string_view deviceId, const std::optional<std::string>& macId) const {
  auto segment = pathSegment(deviceId);
  if (!segment) return fail(InvalidRequest{"device id is not a path segment"});
  std::string path = "/v1/e2e/packages/" + *segment;
  if (macId && !macId->empty()) path += "?mac_id=" + http::percentEncode(*macId);
  auto reply = exchange(Call{"GET", std::move(path), std::string(accessToken), std::nullopt});
  if (!reply) return fail(reply.error());
  if (reply->status == 404) return std::optional<KeyPackage>();
  if (auto error = requireOK(*reply, "key package fetch failed")) return fail(std::move(*error));
  auto parsed = parseReply(reply->body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return std::optional<KeyPackage>();
  auto eph = json::getString(*parsed, "ephemeral_pub");
  auto nonce = json::getString(*parsed, "nonce");
  auto cipher = json::getString(*parsed, "ciphertext");
  if (!eph || !nonce || !cipher) return std::optional<KeyPackage>();
  return std::optional<KeyPackage>(KeyPackage{std::move(*eph), std::move(*nonce), std::move(*cipher)});
}

HarrowAccountClient::Result<CloudRulesDocument> HarrowAccountClient::getRules(std::string_view accessToken) const {
  auto reply = exchange(Call{"GET", "/v1/rules", std::string(accessToken), std::nullopt});
  if (!reply) return fail(reply.error());
  if (auto error = requireOK(*reply, "rules fetch failed")) return fail(std::move(*error));
  return decodeReply<CloudRulesDocument>(reply->body);
}

HarrowAccountClient::Result<CloudRulesDocument> HarrowAccountClient::putRules(
    std::string_view accessToken, const std::vector<CloudRuleRecord>& upserts,
    const std::vector<CloudRuleTombstone>& deletes) const {
  std::string body = json::compact(CloudRulesPutBody{upserts, deletes}.toJson());
  auto reply = exchange(Call{"PUT", "/v1/rules", std::string(accessToken), std::move(body)});
  if (!reply) return fail(reply.error());
  if (auto error = requireOK(*reply, "rules save failed")) return fail(std::move(*error));
  return decodeReply<CloudRulesDocument>(reply->body);
}

HarrowAccountSession HarrowAccountClient::toSession(const HarrowAuthResponse& response, Role role,
                                                    std::optional<std::string> identityLabel,
                                                    platform::clock::TimePoint now) {
  HarrowAccountSession s;
  s.accessToken = response.accessToken;
  s.refreshToken = response.refreshToken;
  s.userId = response.userId;
  s.deviceId = response.deviceId ? *response.deviceId : platform::random::uuid().value_or(std::string());
  s.role = std::string(rawValue(role));
  s.relayWS = response.relayWs ? *response.relayWs : HarrowCloud::relayWS();
  // The upper bound (a century) only keeps the clock arithmetic in range.
  s.accessExpiresAt = now + std::chrono::seconds(std::clamp<std::int64_t>(response.expiresIn, 60, 3'155'760'000));
  s.identityLabel = std::move(identityLabel);
  return s;
}

}  // namespace flarepost
