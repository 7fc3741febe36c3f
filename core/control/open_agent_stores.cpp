/*
 * Two JSON file stores: the port and bearer-token record, and a map from a normalized workspace
 * path to the composer id last used there. Both write through writeStore, which ensures the data
 * directories exist and replaces the file atomically with owner-only mode. Sticky operations hold
 * one process-wide mutex around a read-modify-write of the whole file. A sticky file that exists
 * but cannot be read or decoded stops set and remove from writing.
 */
#include "core/control/open_agent_stores.h"

#include <cerrno>
#include <mutex>

#include "core/control/cursor_cdp_paths.h"
#include "core/foundation/paths.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/random.h"
#include "platform/text.h"

namespace flarepost {

using platform::json::Json;
namespace fs = std::filesystem;

namespace {

// The token opens a way to type prompts into an agent that runs commands: owner only.
constexpr mode_t kStoreMode = 0600;

bool writeStore(const fs::path& file, const Json& j) {
  Paths::ensureDirs();
  // Success means the atomic write produced a value; the result of the directory step is not
  // checked here.
  return platform::files::writeAtomic(file, platform::json::compact(j), kStoreMode).has_value();
}

std::mutex& stickyLock() {
  static std::mutex lock;
  return lock;
}

// A parse failure, or any exception from from_json such as the per-field errors below, reads as
// undecodable.
std::optional<OpenAgentStickyStore::Document> decodeSticky(std::string_view data) {
  auto j = platform::json::parse(data);
  if (!j) return std::nullopt;
  try {
    return j->get<OpenAgentStickyStore::Document>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The stored document; an empty one when there is no file; nullopt when a file is
// there but cannot be read or decoded.
std::optional<OpenAgentStickyStore::Document> readSticky(const fs::path& file) {
  auto data = platform::files::readOrErrno(file);
  if (!data) {
    // Only a missing file counts as empty. Any other errno, such as permission denied, gives
    // nullopt, so set never overwrites a file it could not read.
    if (data.error() == ENOENT) return OpenAgentStickyStore::Document{};
    return std::nullopt;
  }
  return decodeSticky(*data);
}

const char kHex[] = "0123456789abcdef";

}  // namespace

// --- token store ---

bool OpenAgentTokenStore::Record::isValid() const { return port != 0 && !platform::text::trim(token).empty(); }

void to_json(Json& j, const OpenAgentTokenStore::Record& r) { j = Json{{"port", r.port}, {"token", r.token}}; }

void from_json(const Json& j, OpenAgentTokenStore::Record& r) {
  if (!j.is_object()) throw platform::json::Error("record: not an object");
  auto port = j.find("port");
  // Only JSON integers are accepted: a port written as 47922.0 or "47922" is rejected.
  if (port == j.end() || !port->is_number_integer()) throw platform::json::Error("port: missing or not an integer");
  const auto value = port->get<std::int64_t>();
  // The range is checked on int64 before narrowing, so 70000 fails instead of wrapping to 4464.
  if (value < 0 || value > 65535) throw platform::json::Error("port: out of range");
  auto token = j.find("token");
  if (token == j.end() || !token->is_string()) throw platform::json::Error("token: missing or not text");
  r.port = static_cast<std::uint16_t>(value);
  r.token = token->get<std::string>();
}

std::optional<OpenAgentTokenStore::Record> OpenAgentTokenStore::load(const fs::path& file) {
  auto data = platform::files::read(file);
  if (!data) return std::nullopt;
  auto j = platform::json::parse(*data);
  if (!j) return std::nullopt;
  try {
    auto record = j->get<Record>();
    // A decodable record with port 0 or a blank token still counts as absent, so loadOrCreate
    // replaces it.
    if (!record.isValid()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool OpenAgentTokenStore::save(const Record& record, const fs::path& file) { return writeStore(file, record); }

OpenAgentTokenStore::Record OpenAgentTokenStore::loadOrCreate(const fs::path& file) {
  if (auto stored = load(file)) return *stored;
  // A new record always uses defaultPort and a 32-byte, 64-digit token. An empty token from
  // generateToken is saved as it is and fails isValid on the next load.
  Record record{defaultPort, generateToken(32)};
  save(record, file);
  return record;
}

std::string OpenAgentTokenStore::generateToken(std::size_t byteCount) {
  // A count below 16 is raised to 16, so the shortest token has 32 digits.
  const std::size_t n = byteCount < 16 ? 16 : byteCount;
  if (auto bytes = platform::crypto::randomBytes(n)) {
    std::string out;
    out.reserve(n * 2);
    for (std::uint8_t b : *bytes) {
      // The high nibble comes first: byte 0x3C gives "3c".
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
    return out;
  }
  std::string out;
  // The fallback takes the hex digits of two UUIDs, with dashes dropped and A–F lower-cased.
  for (int i = 0; i < 2; ++i) {
    auto uuid = platform::random::uuid();
    // Without a secure source there is no token: a blank one makes the server refuse everything.
    if (!uuid) return {};
    for (char c : *uuid)
      if (c != '-') out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return out;
}

// --- sticky store ---

void to_json(Json& j, const OpenAgentStickyStore::Document& d) { j = Json{{"byWorkspace", d.byWorkspace}}; }

void from_json(const Json& j, OpenAgentStickyStore::Document& d) {
  if (!j.is_object()) throw platform::json::Error("document: not an object");
  auto map = j.find("byWorkspace");
  if (map == j.end() || !map->is_object()) throw platform::json::Error("byWorkspace: missing or not an object");
  // Cleared first so a reused document keeps no old entries; a single non-string value fails the
  // whole document.
  d.byWorkspace.clear();
  for (const auto& [key, value] : map->items()) {
    if (!value.is_string()) throw platform::json::Error("byWorkspace." + key + ": not text");
    d.byWorkspace[key] = value.get<std::string>();
  }
}

std::optional<std::string> OpenAgentStickyStore::composerId(std::string_view workspacePath, const fs::path& file) {
  // Keys use the same normalization as set and remove, so different spellings of one workspace
  // path share an entry.
  const std::string key = CursorCDPJumpClient::normalizedAbsolutePath(workspacePath);
  if (key.empty()) return std::nullopt;
  std::lock_guard g(stickyLock());
  auto document = readSticky(file);
  // An unreadable file and a missing entry both give nullopt.
  if (!document) return std::nullopt;
  auto it = document->byWorkspace.find(key);
  if (it == document->byWorkspace.end()) return std::nullopt;
  return it->second;
}

void OpenAgentStickyStore::set(std::string_view workspacePath, std::string_view composerId, const fs::path& file) {
  const std::string key = CursorCDPJumpClient::normalizedAbsolutePath(workspacePath);
  const std::string id = platform::text::trim(composerId);
  if (key.empty() || id.empty()) return;
  // The lock spans the read through the write, so two changes from this process cannot lose each
  // other's entry.
  std::lock_guard g(stickyLock());
  auto document = readSticky(file);
  if (!document) return;
  // An existing entry for the key is overwritten.
  document->byWorkspace[key] = id;
  writeStore(file, *document);
}

void OpenAgentStickyStore::remove(std::string_view workspacePath, const fs::path& file) {
  const std::string key = CursorCDPJumpClient::normalizedAbsolutePath(workspacePath);
  if (key.empty()) return;
  std::lock_guard g(stickyLock());
  auto document = readSticky(file);
  // Nothing is written when the key was absent, so removing from a missing file leaves it missing.
  if (!document || document->byWorkspace.erase(key) == 0) return;
  writeStore(file, *document);
}

}  // namespace flarepost
