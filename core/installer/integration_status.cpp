/*
 * Turns an integration status into a short label, adding the reason for a broken status and any
 * note, in parentheses, for an installed one.
 */
#include "core/installer/integration_status.h"

namespace flarepost::Installer {

std::string describe(const IntegrationStatus& status) {
  switch (status.kind) {
    case IntegrationStatus::Kind::broken: return "broken: " + status.reason;
    case IntegrationStatus::Kind::notDetected: return "notDetected";
    case IntegrationStatus::Kind::notInstalled: return "notInstalled";
    case IntegrationStatus::Kind::installed:
      return status.note.empty() ? std::string("installed") : "installed (" + status.note + ")";
    case IntegrationStatus::Kind::stale: return "stale";
    case IntegrationStatus::Kind::checking: return "checking";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "";
}

}  // namespace flarepost::Installer
