/*
 * Declares the operations of the local request channel and the request and reply records that
 * carry them. Apart from op and ok, every field is optional, and fromJson and toJson in ipc.cpp
 * use the field names as JSON keys.
 */
#pragma once
// Records of the local request channel to the desktop application: one JSON
// request line per connection, at most one JSON reply line back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace flarepost {

// The wire names spell the enumerators exactly, through the table in ipc.cpp.
enum class IPCOp {
  status,
  ping,
  mode,
  confirm,
  reload,
  caffeinate,
  showWindow,
  openPairWindow,
  userAlert,
  claimStructuredQuestion,
};

std::string_view toString(IPCOp op);
std::optional<IPCOp> ipcOpFromString(std::string_view s);

struct IPCRequest {
  // Defaults to status, which is also the name toString falls back to.
  IPCOp op = IPCOp::status;
  std::optional<std::string> id;
  std::optional<std::string> mode;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> defaultOption;
  // Seconds; putSeconds in ipc.cpp writes a whole value without a fraction.
  std::optional<double> timeout;
  std::optional<bool> allowMultiple;
  std::optional<bool> enabled;
  std::optional<std::string> conversationId;
  std::optional<std::string> project;
  std::optional<std::string> topic;
  std::optional<std::string> activity;
  std::optional<std::string> cwd;
  std::optional<std::string> host;
  std::optional<std::string> cursorSurface;
  std::optional<std::string> surfaceId;
  std::optional<std::string> workspaceId;
  std::optional<std::string> socketPath;
  std::optional<std::int64_t> pid;
  std::optional<std::string> tty;
  std::optional<std::string> transcriptPath;
  std::optional<bool> injectChoiceToHost;
  std::optional<std::string> confirmLampMode;

  // The defaulted equality compares every field, so an empty but present value differs from an
  // absent one.
  bool operator==(const IPCRequest&) const = default;
  static IPCRequest fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct IPCReply {
  // Defaults to false, so a reply built without setting ok reads as failed.
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> id;
  std::optional<std::string> choice;
  std::optional<std::vector<std::string>> choices;
  std::optional<std::string> via;
  std::optional<std::string> version;
  std::optional<std::int64_t> pid;
  // Fractional seconds; whole values travel as integers.
  std::optional<double> uptimeSec;
  std::optional<bool> connected;
  std::optional<std::string> address;
  std::optional<std::string> clientName;
  std::optional<bool> pairingCodeSet;
  std::optional<std::int64_t> reconnectAttempts;
  std::optional<std::int64_t> pendingConfirms;
  std::optional<std::string> lastError;
  std::optional<std::string> currentMode;
  std::optional<bool> caffeinateWhileBusy;
  std::optional<bool> caffeinateActive;
  std::optional<bool> droverHookServerActive;

  bool operator==(const IPCReply&) const = default;
  static IPCReply fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
  // True when a person answered a confirmation ("user" or "local").
  bool answeredByPerson() const { return via == "user" || via == "local"; }
};

}  // namespace flarepost
