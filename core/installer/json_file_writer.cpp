#include "core/installer/json_file_writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;

std::string installerJSONText(const platform::json::Json& value) {
  // "/" can only occur inside strings in JSON text, so escaping it everywhere is safe.
  return platform::text::replaceAll(platform::json::pretty(value), "/", "\\/");
}

namespace {

using platform::files::FolderHandle;

// The file as agents' JSON readers take it, from what reading it gave.
AgentJsonFile agentJsonFileOf(const fs::path& path, std::expected<std::string, int> bytes, std::size_t budget,
                              BlankFile blank) {
  AgentJsonFile file;
  if (bytes) {
    file.bytes = std::move(*bytes);
  } else if (bytes.error() == platform::files::kOverBudget) {
    file.readError = path.string() + " is " + platform::files::overBudgetText(budget) + "; it was left unchanged";
  } else if (bytes.error() != ENOENT) {
    file.readError = path.string() + ": " + platform::files::readErrorText(bytes.error());
  }
  if (file.bytes && blank == BlankFile::emptyObject && platform::agent_settings::isBlank(*file.bytes)) {
    file.object = platform::json::Json::object();
  } else if (file.bytes) {
    auto parsed = platform::json::parseOrError(*file.bytes);
    if (!parsed)
      file.parseError = path.string() + " is not valid JSON: " + parsed.error() + "; it was left unchanged";
    else if (!parsed->is_object())
      file.parseError = path.string() + " does not hold a JSON object at the top level; it was left unchanged";
    else
      file.object = std::move(*parsed);
  }
  return file;
}

// The hub writes the same content in its own form ("/" plainly, its own spacing): a file
// that already holds what is wanted is left as it stands, so that neither side rewrites
// and backs up the other's file at every install.
bool sameContent(const std::string& bytes, const platform::json::Json& wanted) {
  auto held = platform::json::parse(bytes);
  return held && *held == wanted;
}

// The text to write for `root`; nullopt when `previous` holds it already.
std::expected<std::optional<std::string>, std::string> changedText(const platform::json::Json& root,
                                                                   const std::optional<std::string>& previous) {
  std::string text;
  try {
    text = installerJSONText(root);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (previous && (*previous == text || sameContent(*previous, root))) return std::nullopt;
  return text;
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "<name>.bak.<seconds>", or with ".<n>" added, the first such name that `taken` does not know.
template <class Taken>
std::string freshBackupName(const std::string& name, long long seconds, Taken taken) {
  const std::string base = name + ".bak." + std::to_string(seconds);
  std::string candidate = base;
  // Install and uninstall within one second would otherwise put the installed text
  // over the user's original bytes.
  for (int n = 1; taken(candidate); ++n) candidate = base + "." + std::to_string(n);
  return candidate;
}

}  // namespace

AgentJsonFile readAgentJsonFile(const fs::path& path, BlankFile blank) {
  return agentJsonFileOf(path, platform::files::readOrErrno(path), platform::files::kNoBudget, blank);
}

AgentJsonFile readAgentJsonFile(const FolderHandle& folder, std::string_view name, BlankFile blank) {
  const std::size_t budget = platform::files::kProjectFileBudget;
  return agentJsonFileOf(folder.path() / std::string(name), folder.read(name, budget), budget, blank);
}

std::optional<std::string> mergeRefusal(const AgentJsonFile& file) {
  if (file.readError) return file.readError;
  return file.parseError;
}

std::expected<std::string, std::string> readAgentTextFile(const fs::path& path) {
  auto bytes = platform::files::readOrErrno(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == ENOENT) return std::string();
  return std::unexpected(path.string() + ": " + platform::files::readErrorText(bytes.error()));
}

fs::path freshBackupPath(const fs::path& file, long long seconds) {
  const fs::path folder = file.parent_path();
  return folder / freshBackupName(file.filename().string(), seconds,
                                  [&](const std::string& name) { return platform::files::exists(folder / name); });
}

std::expected<void, std::string> writeJSONIfChanged(const platform::json::Json& root, const fs::path& to,
                                                    const std::optional<std::string>& previous) {
  auto text = changedText(root, previous);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  return replaceWithBackup(to, **text, previous);
}

std::expected<void, std::string> writeJSONIfChanged(const platform::json::Json& root, const FolderHandle& folder,
                                                    std::string_view name, const std::optional<std::string>& previous) {
  auto text = changedText(root, previous);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  // Checked before the backup, so that a refused file leaves no backup behind either.
  auto mode = folder.replaceableMode(name);
  if (!mode) return std::unexpected(mode.error());
  if (previous) {
    const std::string backup = freshBackupName(std::string(name), nowSeconds(),
                                               [&](const std::string& candidate) { return folder.entry(candidate).has_value(); });
    (void)folder.writeAtomic(backup, *previous, *mode);
  }
  return folder.writeAtomic(name, **text, *mode);
}

std::expected<void, std::string> replaceWithBackup(const fs::path& to, std::string_view text,
                                                   const std::optional<std::string>& previous) {
  fs::path folder = to.parent_path();
  if (!folder.empty() && !platform::files::createDirectories(folder))
    return std::unexpected("cannot create folder " + folder.string());

  // Checked before the backup, so that a refused file leaves no backup behind either.
  if (auto writable = platform::files::ownerMayWrite(to); !writable) return writable;
  mode_t mode = platform::files::permissionBits(to).value_or(0644);
  if (previous) (void)platform::files::writeAtomic(freshBackupPath(to, nowSeconds()), *previous, mode);
  return platform::files::replaceKeepingMode(to, text, mode);
}

}  // namespace flarepost::Installer
