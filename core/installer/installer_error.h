#pragma once
// A failure of an installer operation as the resident application shows it.
#include <string>

namespace flarepost::Installer {

struct InstallerError {
  std::string domain;  // "Vireo.Installer", "Vireo.GlobalRules"
  int code = 0;
  std::string description;
  bool operator==(const InstallerError&) const = default;
};

}  // namespace flarepost::Installer
