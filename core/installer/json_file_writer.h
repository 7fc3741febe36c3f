#pragma once
// Reading and writing the agents' JSON files into which the installer merges
// entries. The written form is pretty-printed with keys sorted at every level,
// "/" written as "\/", and no final newline; a file is replaced only when its
// bytes change, after its old bytes are saved beside it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json_full.h"

namespace flarepost::Installer {

// The installer's JSON text of a value.
std::string installerJSONText(const platform::json::Json& value);

struct AgentJsonFile {
  std::optional<std::string> bytes;                // what was read; nullopt when missing or unreadable
  std::optional<platform::json::Json> object;      // set only when the bytes parse to a JSON object
};
// Never fails.
AgentJsonFile readAgentJsonFile(const std::filesystem::path& path);

// Writes `root` to `to` unless `previous` equals the new bytes. Creates missing
// folders; saves `previous` (when given) to "<name>.bak.<seconds since 1970>" first,
// ignoring a failure there. The file and its backup keep the file's permission bits,
// and a symbolic link is written through. Fails on folder creation or the final write.
std::expected<void, std::string> writeJSONIfChanged(const platform::json::Json& root, const std::filesystem::path& to,
                                                    const std::optional<std::string>& previous);

}  // namespace flarepost::Installer
