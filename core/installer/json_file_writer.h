#pragma once
// Reading and writing the agents' JSON files into which the installer merges
// entries. The written form is pretty-printed with keys sorted at every level,
// "/" written as "\/", and no final newline; a file is replaced only when its
// content changes, after its old bytes are saved beside it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/agent_settings_shape.h"
#include "platform/folder_handle.h"
#include "platform/json_full.h"

namespace flarepost::Installer {

// The installer's JSON text of a value.
std::string installerJSONText(const platform::json::Json& value);

struct AgentJsonFile {
  std::optional<std::string> bytes;                // what was read; nullopt when missing or unreadable
  std::optional<platform::json::Json> object;      // set when the bytes parse to a JSON object, or are blank
                                                   // where the agent reads that as one
  // Set when the file exists but cannot be read (permissions, I/O error): such a file
  // may hold the user's keys and settings, so nothing may replace it.
  std::optional<std::string> readError;
  // Set when the bytes are no JSON object (a hand edit's trailing comma or comment):
  // names the file and the parse position. Merges refuse such a file rather than
  // replace the user's settings with their own keys alone.
  std::optional<std::string> parseError;
};
using platform::agent_settings::BlankFile;

// Never fails; only "no such file" counts as missing. A blank file is read as its agent
// reads it: `emptyObject` for Claude Code's settings.
AgentJsonFile readAgentJsonFile(const std::filesystem::path& path, BlankFile blank = BlankFile::notJson);
// readAgentJsonFile for `name` inside a project's open folder: never through a link there
// (it reads as unreadable) and never past kProjectFileBudget (the refusal names the file).
AgentJsonFile readAgentJsonFile(const platform::files::FolderHandle& folder, std::string_view name,
                                BlankFile blank = BlankFile::notJson);
// Why a merge must leave the file alone (readError or parseError); nullopt when it may go on.
std::optional<std::string> mergeRefusal(const AgentJsonFile& file);

// Values of another shape than a merge writes are refused in the hub's words too.
using platform::agent_settings::JsonShape;
using platform::agent_settings::shapeRefusal;

// A text file of an agent (config.toml): its bytes, "" when there is no such file, or
// the reason it cannot be read, in which case nothing may replace it.
std::expected<std::string, std::string> readAgentTextFile(const std::filesystem::path& path);

// Writes `root` to `to` unless `previous` holds it already: the same bytes, or JSON of the
// same content in any other form (spacing, key order, "/" escaped or not). Creates missing
// folders; saves `previous` (when given) to "<name>.bak.<seconds since 1970>" first
// (".bak.<seconds>.<n>" when that exists: an earlier backup is never overwritten),
// ignoring a failure there. The file and its backup keep the file's permission bits,
// and a symbolic link is written through. Fails on folder creation, on a file without
// its owner's write bit (nothing written, no backup), or on the final write.
std::expected<void, std::string> writeJSONIfChanged(const platform::json::Json& root, const std::filesystem::path& to,
                                                    const std::optional<std::string>& previous);

// writeJSONIfChanged for `name` inside a project's open folder: the backup and the new file
// are made there by name. `name` as a link, as anything but a regular file, or read-only
// is refused: nothing is written, no backup either.
std::expected<void, std::string> writeJSONIfChanged(const platform::json::Json& root,
                                                    const platform::files::FolderHandle& folder, std::string_view name,
                                                    const std::optional<std::string>& previous);

// writeJSONIfChanged's steps after the comparison, for any text (config.toml).
std::expected<void, std::string> replaceWithBackup(const std::filesystem::path& to, std::string_view text,
                                                   const std::optional<std::string>& previous);

// "<name>.bak.<seconds>", or with ".<n>" added, the first such name that does not exist.
std::filesystem::path freshBackupPath(const std::filesystem::path& file, long long seconds);

}  // namespace flarepost::Installer
