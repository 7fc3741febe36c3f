/*
 * Converts the local channel's requests and replies to and from JSON. One table maps each
 * operation to its wire name in both directions. fromJson requires only "op" or "ok" and takes
 * every other key as optional, with the field names as keys. toJson writes only the fields that
 * are present and sends the time values through putSeconds.
 */
#include "core/foundation/ipc.h"
#include "platform/json_full.h"

#include <array>
#include <cmath>
#include <utility>

namespace flarepost {

namespace json = platform::json;

namespace {
// This is the only map between operations and wire names. A new IPCOp needs an entry here and a
// matching count in the type; without one, toString gives "status" and parsing rejects the name.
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
  // Values that are NaN or infinite are dropped instead of being written as null.
  if (!v || !std::isfinite(*v)) return;
  double d = *v;
  // Below 9e15, which is under 2^53, doubles hold whole numbers exactly, so the cast loses
  // nothing. 120.0 is written as 120, 1.5 stays 1.5, and 1e16 stays a double.
  if (std::trunc(d) == d && std::fabs(d) < 9.0e15) j[key] = static_cast<std::int64_t>(d);
  else j[key] = d;
}

}  // namespace

std::string_view toString(IPCOp op) {
  for (const auto& [o, s] : kOps)
    if (o == op) return s;
  // Reached only for a value outside the enumerators.
  return "status";
}

std::optional<IPCOp> ipcOpFromString(std::string_view s) {
  // Matching is exact and case-sensitive: "Status" gives none.
  for (const auto& [o, name] : kOps)
    if (name == s) return o;
  return std::nullopt;
}

IPCRequest IPCRequest::fromJson(const json::Json& j) {
  IPCRequest r;
  auto op = ipcOpFromString(json::req<std::string>(j, "op"));
  // An unknown operation name ends the parse through json::fail; every other key below goes
  // through opt.
  if (!op) json::fail("op", "unknown operation");
  r.op = *op;
  r.id = json::opt<std::string>(j, "id");
  r.mode = json::opt<std::string>(j, "mode");
  r.title = json::opt<std::string>(j, "title");
  r.detail = json::opt<std::string>(j, "detail");
  r.options = json::opt<std::vector<std::string>>(j, "options");
  r.defaultOption = json::opt<std::string>(j, "defaultOption");
  r.timeout = json::opt<double>(j, "timeout");
  r.allowMultiple = json::opt<bool>(j, "allowMultiple");
  r.enabled = json::opt<bool>(j, "enabled");
  r.conversationId = json::opt<std::string>(j, "conversationId");
  r.project = json::opt<std::string>(j, "project");
  r.topic = json::opt<std::string>(j, "topic");
  r.activity = json::opt<std::string>(j, "activity");
  r.cwd = json::opt<std::string>(j, "cwd");
  r.host = json::opt<std::string>(j, "host");
  r.cursorSurface = json::opt<std::string>(j, "cursorSurface");
  r.surfaceId = json::opt<std::string>(j, "surfaceId");
  r.workspaceId = json::opt<std::string>(j, "workspaceId");
  r.socketPath = json::opt<std::string>(j, "socketPath");
  r.pid = json::opt<std::int64_t>(j, "pid");
  r.tty = json::opt<std::string>(j, "tty");
  r.transcriptPath = json::opt<std::string>(j, "transcriptPath");
  r.injectChoiceToHost = json::opt<bool>(j, "injectChoiceToHost");
  r.confirmLampMode = json::opt<std::string>(j, "confirmLampMode");
  return r;
}

json::Json IPCRequest::toJson() const {
  json::Json j = json::Json::object();
  // op is always written, so a decoded request always carries one.
  j["op"] = std::string(toString(op));
  json::put(j, "id", id);
  json::put(j, "mode", mode);
  json::put(j, "title", title);
  json::put(j, "detail", detail);
  json::put(j, "options", options);
  json::put(j, "defaultOption", defaultOption);
  // timeout goes through putSeconds instead of put, so whole values are written without a
  // fraction.
  putSeconds(j, "timeout", timeout);
  json::put(j, "allowMultiple", allowMultiple);
  json::put(j, "enabled", enabled);
  json::put(j, "conversationId", conversationId);
  json::put(j, "project", project);
  json::put(j, "topic", topic);
  json::put(j, "activity", activity);
  json::put(j, "cwd", cwd);
  json::put(j, "host", host);
  json::put(j, "cursorSurface", cursorSurface);
  json::put(j, "surfaceId", surfaceId);
  json::put(j, "workspaceId", workspaceId);
  json::put(j, "socketPath", socketPath);
  json::put(j, "pid", pid);
  json::put(j, "tty", tty);
  json::put(j, "transcriptPath", transcriptPath);
  json::put(j, "injectChoiceToHost", injectChoiceToHost);
  json::put(j, "confirmLampMode", confirmLampMode);
  return j;
}

IPCReply IPCReply::fromJson(const json::Json& j) {
  IPCReply r;
  // ok is the only key this method reads with req.
  r.ok = json::req<bool>(j, "ok");
  r.error = json::opt<std::string>(j, "error");
  r.id = json::opt<std::string>(j, "id");
  r.choice = json::opt<std::string>(j, "choice");
  r.choices = json::opt<std::vector<std::string>>(j, "choices");
  r.via = json::opt<std::string>(j, "via");
  r.version = json::opt<std::string>(j, "version");
  r.pid = json::opt<std::int64_t>(j, "pid");
  r.uptimeSec = json::opt<double>(j, "uptimeSec");
  r.connected = json::opt<bool>(j, "connected");
  r.address = json::opt<std::string>(j, "address");
  r.clientName = json::opt<std::string>(j, "clientName");
  r.pairingCodeSet = json::opt<bool>(j, "pairingCodeSet");
  r.reconnectAttempts = json::opt<std::int64_t>(j, "reconnectAttempts");
  r.pendingConfirms = json::opt<std::int64_t>(j, "pendingConfirms");
  r.lastError = json::opt<std::string>(j, "lastError");
  r.currentMode = json::opt<std::string>(j, "currentMode");
  r.caffeinateWhileBusy = json::opt<bool>(j, "caffeinateWhileBusy");
  r.caffeinateActive = json::opt<bool>(j, "caffeinateActive");
  r.droverHookServerActive = json::opt<bool>(j, "droverHookServerActive");
  return r;
}

json::Json IPCReply::toJson() const {
  json::Json j = json::Json::object();
  // ok is always written, even when false.
  j["ok"] = ok;
  json::put(j, "error", error);
  json::put(j, "id", id);
  json::put(j, "choice", choice);
  json::put(j, "choices", choices);
  json::put(j, "via", via);
  json::put(j, "version", version);
  json::put(j, "pid", pid);
  // uptimeSec is written like timeout: whole seconds as an integer, and non-finite values left
  // out.
  putSeconds(j, "uptimeSec", uptimeSec);
  json::put(j, "connected", connected);
  json::put(j, "address", address);
  json::put(j, "clientName", clientName);
  json::put(j, "pairingCodeSet", pairingCodeSet);
  json::put(j, "reconnectAttempts", reconnectAttempts);
  json::put(j, "pendingConfirms", pendingConfirms);
  json::put(j, "lastError", lastError);
  json::put(j, "currentMode", currentMode);
  json::put(j, "caffeinateWhileBusy", caffeinateWhileBusy);
  json::put(j, "caffeinateActive", caffeinateActive);
  json::put(j, "droverHookServerActive", droverHookServerActive);
  return j;
}

}  // namespace flarepost
