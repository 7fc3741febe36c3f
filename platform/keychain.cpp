/*
 * Runs the `security` tool's find-generic-password with -w for the service and a 10 s timeout; any
 * failed run gives nullopt, otherwise its raw output.
 */
#include "platform/keychain.h"

#include <chrono>

#include "platform/process.h"
#include "platform/tools.h"

namespace platform::keychain {

std::optional<std::string> genericPassword(std::string_view service) {
  process::Options options;
  options.timeout = std::chrono::seconds(10);
  auto result = process::run({tools::path("security"), "find-generic-password", "-s", std::string(service), "-w"},
                             options);
  if (!result || !result->ok()) return std::nullopt;
  return std::move(result->out);
}

}  // namespace platform::keychain
