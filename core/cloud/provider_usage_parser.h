#pragma once
// Turns the usage replies of the Claude Code and Codex services into snapshots:
// one or two rate-limit windows, each named by its length, the shortest primary.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/cloud/usage_snapshots.h"

namespace flarepost {

struct ProviderUsageParser {
  struct ParseError {
    enum class Kind {
      notJson,     // the reader's own error; message names the position only
      badPayload,  // JSON of the wrong shape; message is one of the four fixed texts
    };
    Kind kind = Kind::badPayload;
    std::string message;
    bool operator==(const ParseError&) const = default;
  };
  using Result = std::expected<ProviderUsageSnapshot, ParseError>;

  // fetchedAt: whole seconds since 1970.
  static Result claude(std::string_view body, std::int64_t fetchedAt);
  static Result codex(std::string_view body, std::int64_t fetchedAt);
};

}  // namespace flarepost
