#pragma once
// Machine identity: a stable identifier of this computer and its host name.
#include <filesystem>
#include <optional>
#include <string>

namespace platform::machine {

// The machine's stable identifier as an upper-case UUID text, or nullopt when the
// system offers none. macOS: IOKit's "IOPlatformUUID". Linux: derived from
// /etc/machine-id with HMAC-SHA256 under a fixed label, so the machine-id itself,
// which the system treats as confidential, never leaves the machine.
std::optional<std::string> platformUuid();

// Derivation from a machine-id file: nullopt when it is missing, unreadable or blank.
std::optional<std::string> platformUuidFromMachineIdFile(const std::filesystem::path& path);

// Tests: read this file instead of /etc/machine-id (an empty path restores it).
// Has no effect on macOS.
void setMachineIdPath(std::filesystem::path path);

// The host's name as gethostname reports it; empty when it has none.
std::string hostName();

}  // namespace platform::machine
