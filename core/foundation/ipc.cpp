#include "core/foundation/ipc.h"
#include "platform/json_full.h"

#include <type_traits>

#include <array>
#include <cmath>
#include <utility>

namespace flarepost {

namespace json = platform::json;

namespace {
constexpr std::array<std::pair<IPCOp, std::string_view>, 10> kOps{{
    {IPCOp::status, "status"},
    {IPCOp::ping, "ping"},
    {IPCOp::mode, "mode"},
    {IPCOp::confirm, "confirm"},
    {IPCOp::reload, "reload"},
    {IPCOp::caffeinate, "caffeinate"},
    {IPCOp::showWindow, "showWindow"},
    {IPCOp::openPairWindow, "openPairWindow"},
    {IPCOp::userAlert, "userAlert"},
    {IPCOp::claimStructuredQuestion, "claimStructuredQuestion"},
}};
// A whole number of seconds goes out as 120, not 120.0, as the desktop side writes it.
// JSON has no NaN or infinity (the writer would put null): such a value is left out.
void putSeconds(json::Json& j, const char* key, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return;
  double d = *v;
  if (std::trunc(d) == d && std::fabs(d) < 9.0e15) j[key] = static_cast<std::int64_t>(d);
  else j[key] = d;
}

}  // namespace

std::string_view toString(IPCOp op) {
  for (const auto& [o, s] : kOps)
    if (o == op) return s;
  return "status";
}

std::optional<IPCOp> ipcOpFromString(std::string_view s) {
  for (const auto& [o, name] : kOps)
    if (name == s) return o;
  return std::nullopt;
}

namespace {

// Every optional field under its JSON key, in the order written. One list serves
// reading and writing.
template <class Request, class Visit>
void forEachRequestField(Request& r, Visit&& f) {
  f("id", r.id);
  f("mode", r.mode);
  f("title", r.title);
  f("detail", r.detail);
  f("options", r.options);
  f("defaultOption", r.defaultOption);
  f("timeout", r.timeout);
  f("allowMultiple", r.allowMultiple);
  f("enabled", r.enabled);
  f("conversationId", r.conversationId);
  f("project", r.project);
  f("topic", r.topic);
  f("activity", r.activity);
  f("cwd", r.cwd);
  f("host", r.host);
  f("cursorSurface", r.cursorSurface);
  f("surfaceId", r.surfaceId);
  f("workspaceId", r.workspaceId);
  f("socketPath", r.socketPath);
  f("pid", r.pid);
  f("tty", r.tty);
  f("transcriptPath", r.transcriptPath);
  f("injectChoiceToHost", r.injectChoiceToHost);
  f("confirmLampMode", r.confirmLampMode);
}

template <class Reply, class Visit>
void forEachReplyField(Reply& r, Visit&& f) {
  f("error", r.error);
  f("id", r.id);
  f("choice", r.choice);
  f("choices", r.choices);
  f("via", r.via);
  f("version", r.version);
  f("pid", r.pid);
  f("uptimeSec", r.uptimeSec);
  f("connected", r.connected);
  f("address", r.address);
  f("clientName", r.clientName);
  f("pairingCodeSet", r.pairingCodeSet);
  f("reconnectAttempts", r.reconnectAttempts);
  f("pendingConfirms", r.pendingConfirms);
  f("lastError", r.lastError);
  f("currentMode", r.currentMode);
  f("caffeinateWhileBusy", r.caffeinateWhileBusy);
  f("caffeinateActive", r.caffeinateActive);
  f("droverHookServerActive", r.droverHookServerActive);
}

template <class Field>
void readField(const json::Json& j, const char* key, Field& field) {
  field = json::opt<typename Field::value_type>(j, key);
}

template <class Field>
void writeField(json::Json& j, const char* key, const Field& field) {
  // The only real-valued fields are durations in seconds, written as integers when whole.
  if constexpr (std::is_same_v<Field, std::optional<double>>) {
    putSeconds(j, key, field);
  } else {
    json::put(j, key, field);
  }
}

}  // namespace

IPCRequest IPCRequest::fromJson(const json::Json& j) {
  IPCRequest r;
  auto op = ipcOpFromString(json::req<std::string>(j, "op"));
  if (!op) json::fail("op", "unknown operation");
  r.op = *op;
  forEachRequestField(r, [&j](const char* key, auto& field) { readField(j, key, field); });
  return r;
}

json::Json IPCRequest::toJson() const {
  json::Json j = json::Json::object();
  j["op"] = std::string(toString(op));
  forEachRequestField(*this, [&j](const char* key, const auto& field) { writeField(j, key, field); });
  return j;
}

IPCReply IPCReply::fromJson(const json::Json& j) {
  IPCReply r;
  r.ok = json::req<bool>(j, "ok");
  forEachReplyField(r, [&j](const char* key, auto& field) { readField(j, key, field); });
  return r;
}

json::Json IPCReply::toJson() const {
  json::Json j = json::Json::object();
  j["ok"] = ok;
  forEachReplyField(*this, [&j](const char* key, const auto& field) { writeField(j, key, field); });
  return j;
}

}  // namespace flarepost
