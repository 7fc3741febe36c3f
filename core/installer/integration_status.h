#pragma once
// The state of one integration (hooks, MCP registration, user rule) as the
// installer reports it.
#include <string>

namespace flarepost::Installer {

struct IntegrationStatus {
  enum class Kind { broken, notDetected, notInstalled, installed, stale, checking };

  Kind kind = Kind::notInstalled;
  std::string reason;  // only for broken
  // What the user still has to do for an installed integration to run (Codex: review the hooks).
  std::string note = {};

  static IntegrationStatus broken(std::string reason) { return {Kind::broken, std::move(reason)}; }
  static IntegrationStatus notDetected() { return {Kind::notDetected, {}}; }
  static IntegrationStatus notInstalled() { return {Kind::notInstalled, {}}; }
  static IntegrationStatus installed() { return {Kind::installed, {}}; }
  static IntegrationStatus stale() { return {Kind::stale, {}}; }
  static IntegrationStatus checking() { return {Kind::checking, {}}; }

  // Same case, and for broken the same reason.
  bool operator==(const IntegrationStatus& o) const {
    return kind == o.kind && (kind != Kind::broken || reason == o.reason);
  }
};

// "broken: <reason>", "notDetected", "notInstalled", "installed", "stale", "checking";
// an installed status with a note reads "installed (<note>)".
std::string describe(const IntegrationStatus& status);

}  // namespace flarepost::Installer
