#pragma once
// Generic passwords of the user's keychain, read through the `security` tool
// (platform/tools.h), so tests can stand a fake in for it. Where the tool is
// absent (Linux), nothing is found.
#include <optional>
#include <string>
#include <string_view>

namespace platform::keychain {

// The password stored under the service name, as the tool prints it (untrimmed);
// nullopt when the tool cannot run, fails, or does not answer within 10 s.
std::optional<std::string> genericPassword(std::string_view service);

}  // namespace platform::keychain
