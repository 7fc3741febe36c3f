#pragma once
// The open-agent interface's port and bearer token, and the conversation last used
// per workspace. Both live in small JSON files in the data root; every call reads the
// file afresh and every change is written at once (whole, atomically, mode 0600).
// Nothing here reports a failure: an unreadable file reads as empty.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace flarepost {

struct OpenAgentTokenStore {
  static constexpr std::uint16_t defaultPort = 47922;

  struct Record {
    std::uint16_t port = 0;
    std::string token;
    bool operator==(const Record&) const = default;
    // A port other than 0 and a token that is not blank.
    bool isValid() const;
  };

  // The stored record when it is valid (returned as stored), else a new one on the
  // default port, saved and returned even when the save failed.
  static Record loadOrCreate(const std::filesystem::path& file);
  // The stored record, or nullopt when missing, unreadable, malformed or not valid.
  static std::optional<Record> load(const std::filesystem::path& file);
  // Creates the data-root layout and writes the record; false when the write failed.
  static bool save(const Record& record, const std::filesystem::path& file);
  // 2 × max(byteCount, 16) lower-case hexadecimal digits from the secure random source.
  static std::string generateToken(std::size_t byteCount);
};

void to_json(platform::json::Json& j, const OpenAgentTokenStore::Record& r);
void from_json(const platform::json::Json& j, OpenAgentTokenStore::Record& r);

// Keys are workspace paths as CursorCDPJumpClient::normalizedAbsolutePath spells them.
// The three operations serialise on one process-wide lock; processes do not lock.
struct OpenAgentStickyStore {
  struct Document {
    std::map<std::string, std::string> byWorkspace;
    bool operator==(const Document&) const = default;
  };

  static std::optional<std::string> composerId(std::string_view workspacePath, const std::filesystem::path& file);
  // Blank path or id: nothing. A file that exists but cannot be read or decoded is left
  // alone rather than replaced by a document of one entry.
  static void set(std::string_view workspacePath, std::string_view composerId, const std::filesystem::path& file);
  // Writes only when an entry went; never creates or deletes the file.
  static void remove(std::string_view workspacePath, const std::filesystem::path& file);
};

void to_json(platform::json::Json& j, const OpenAgentStickyStore::Document& d);
void from_json(const platform::json::Json& j, OpenAgentStickyStore::Document& d);

}  // namespace flarepost
