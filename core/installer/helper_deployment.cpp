/*
 * Copies two helpers into place under the home folder. One is the hub's bridge executable, found
 * in the application bundle or beside the running executable. The other is a two-file editor
 * extension, found in the bundle's resources or the data root's share folder. Both share
 * copyIfChanged, which reads source and destination whole and writes only when the bytes differ,
 * renaming the new copy over the old. The extension path also refreshes the share copy, deletes
 * stale-prefixed folders, clears jump sockets after a change and then updates or adds its entry in
 * the editor's extensions.json.
 */
#include "core/installer/helper_deployment.h"

#include <mutex>
#include <sys/stat.h>

#include "core/foundation/paths.h"
#include "core/hubclient/drover_bridge.h"
#include "core/installer/bundle_locations.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/json_full.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;
using Json = platform::json::Json;

namespace {

// Only these two names are copied; a name absent from the source folder is skipped rather than
// treated as a failure.
constexpr std::array<std::string_view, 2> kExtensionFiles{"package.json", "extension.js"};
// Folders starting with this prefix are removed on each deploy; the current folder is named by the
// id alone with no trailing dash, so it never matches.
constexpr std::string_view kStaleExtensionPrefix = "sable.sable-cursor-jump-";

// A function-local static is built on its first call, so the lock exists whenever it is first
// needed.
std::mutex& resourcesLock() {
  static std::mutex m;
  return m;
}

// The host's resource-folder override; read and written only while resourcesLock is held.
std::optional<fs::path>& resourcesOverride() {
  static std::optional<fs::path> path;
  return path;
}

// stat follows symbolic links, so a link to a regular file counts; a missing path or a folder
// gives false.
bool isRegularFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Replaces dest with source's bytes unless it already holds them. The copy is renamed
// into place, so a reader never sees the file missing or short.
bool copyIfChanged(const fs::path& source, const fs::path& dest, mode_t mode) {
  // An unreadable source fails at once, before dest is touched.
  auto bytes = platform::files::read(source);
  if (!bytes) return false;
  // Equal bytes return true without writing, so the destination file is left exactly as it was.
  if (auto current = platform::files::read(dest); current && *current == *bytes) return true;
  if (platform::files::writeAtomic(dest, *bytes, mode)) return true;
  // A failed folder sync still leaves the new file in place.
  return platform::files::read(dest) == bytes;
}

// False when either file is missing or unreadable, so two missing files never count as the same.
bool sameBytes(const fs::path& a, const fs::path& b) {
  auto x = platform::files::read(a);
  auto y = platform::files::read(b);
  return x && y && *x == *y;
}

// Falls back to "0.0.0" when the file is unreadable, is not a JSON object, or lacks a string
// version, so the registry entry always gets a version.
std::string versionOf(const fs::path& packageJSON) {
  if (auto text = platform::files::read(packageJSON)) {
    if (auto doc = platform::json::parse(*text); doc && doc->is_object()) {
      if (auto v = platform::json::getString(*doc, "version")) return *v;
    }
  }
  return "0.0.0";
}

// The nested identifier.id decides first; the top-level id is used only when that is absent or not
// a string, and an entry with neither never matches.
bool isExtensionEntry(const Json& entry) {
  const Json* identifier = platform::json::getObject(entry, "identifier");
  std::optional<std::string> id = identifier ? platform::json::getString(*identifier, "id") : std::nullopt;
  if (!id) id = platform::json::getString(entry, "id");
  return id == cursorJumpExtensionId;
}

void fillEntry(Json& entry, const fs::path& dest, const std::string& version) {
  const std::string path = dest.string();
  entry["version"] = version;
  entry["relativeLocation"] = std::string(cursorJumpExtensionDirName);
  Json& location = entry["location"];
  if (!location.is_object()) location = Json::object();
  location["$mid"] = 1;
  location["fsPath"] = path;
  location["path"] = path;
  location["external"] = fileURI(path);
  location["scheme"] = "file";
  Json& identifier = entry["identifier"];
  if (!identifier.is_object()) identifier = Json::object();
  identifier["id"] = std::string(cursorJumpExtensionId);
}

// All errors are swallowed: a missing socket or instances folder just ends the work, the scan
// stops at the first listing error, and only names ending in ".sock" are removed.
void deleteJumpSockets() {
  std::error_code ec;
  fs::remove(Paths::cursorJumpSocket(), ec);
  for (fs::directory_iterator it(Paths::cursorJumpInstancesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".sock")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// ---- the hub's bridge ----

fs::path droverBinDir() { return platform::files::homeDir() / ".drover" / "bin"; }

fs::path droverBridgeDest() { return droverBinDir() / "drover-bridge"; }

std::optional<fs::path> bundledDroverBridgePath() {
  const fs::path inBundle = fs::path(bundlePath()) / "Contents" / "Helpers" / "drover-bridge";
  if (isRegularFile(inBundle)) return inBundle;
  const fs::path beside = fs::path(bundleExecutablePath()).parent_path() / "drover-bridge";
  if (isRegularFile(beside)) return beside;
  return std::nullopt;
}

bool deployDroverBridge() {
  try {
    const auto source = bundledDroverBridgePath();
    if (!source) return false;
    // Both checks must pass: the folder is created if needed and must then be a folder rather than
    // another kind of entry.
    if (!platform::files::createDirectories(droverBinDir()) || !platform::files::isDirectory(droverBinDir())) {
      return false;
    }
    const fs::path dest = droverBridgeDest();
    // Equal bytes return before chmod, so an identical bridge keeps whatever mode it already has.
    if (platform::files::exists(dest) && sameBytes(*source, dest)) return true;
    // Renamed over the old bridge: hooks of five agents may start it at any moment.
    if (!copyIfChanged(*source, dest, 0755)) return false;
    // Reasserts 0755 after the copy; a failing chmod reports false even though the new bytes are
    // already in place.
    return ::chmod(dest.c_str(), 0755) == 0;
  } catch (...) {
    return false;
  }
}

std::vector<std::string> installDroverHooks() {
  (void)deployDroverBridge();
  std::vector<std::string> done;
  for (std::string_view id : droverAgentIds) {
    // Each agent is tried on its own; a failure for one does not stop the others.
    if (DroverBridge::shared().installHooks(std::string(id))) done.emplace_back(id);
  }
  return done;
}

std::vector<std::string> uninstallDroverHooks() {
  std::vector<std::string> done;
  for (std::string_view id : droverAgentIds) {
    if (DroverBridge::shared().uninstallHooks(std::string(id))) done.emplace_back(id);
  }
  return done;
}

// ---- the Cursor jump extension ----

fs::path cursorExtensionsRoot() { return platform::files::homeDir() / ".cursor" / "extensions"; }

fs::path cursorJumpExtensionDest() { return cursorExtensionsRoot() / cursorJumpExtensionDirName; }

fs::path bundleResourcesPath() {
  {
    // The lock is held only to read the override; the default path is built after it is released.
    std::lock_guard g(resourcesLock());
    if (resourcesOverride()) return *resourcesOverride();
  }
  return fs::path(bundlePath()) / "Contents" / "Resources";
}

void setBundleResourcesPath(std::optional<fs::path> path) {
  std::lock_guard g(resourcesLock());
  resourcesOverride() = std::move(path);
}

std::optional<fs::path> cursorJumpExtensionSource() {
  // The bundled copy comes first, so a share copy left by an earlier install is used only when the
  // bundle has none.
  std::vector<fs::path> candidates{bundleResourcesPath() / "sable-cursor-jump", Paths::cursorJumpExtensionShare()};
#ifdef HARROW_DEV_EXTENSION_SOURCES
  // Development builds only: a release build never copies scripts from whatever folder it runs in.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    candidates.push_back(cwd / "cursor-extension" / "sable-jump");
    candidates.push_back(cwd / ".." / "cursor-extension" / "sable-jump");
  }
  candidates.push_back(fs::path(HARROW_SOURCE_DIR) / "cursor-extension" / "sable-jump");
#endif
  for (const fs::path& c : candidates) {
    // A candidate qualifies on package.json alone; a missing extension.js is later skipped, not
    // copied.
    if (isRegularFile(c / "package.json")) return c;
  }
  return std::nullopt;
}

bool deployCursorJumpExtension() {
  try {
    const auto source = cursorJumpExtensionSource();
    if (!source) return false;
    const fs::path share = Paths::cursorJumpExtensionShare();
    Paths::ensureDirs();
    if (!platform::files::createDirectories(cursorExtensionsRoot()) || !platform::files::isDirectory(cursorExtensionsRoot()) ||
        !platform::files::createDirectories(share) || !platform::files::isDirectory(share)) {
      return false;
    }

    std::error_code ec;
    // Skips copying a folder onto itself when the source is the share folder; equivalent yields
    // false on any error, such as a missing path, so copying then proceeds.
    if (!fs::equivalent(*source, share, ec)) {
      for (std::string_view name : kExtensionFiles) {
        if (!isRegularFile(*source / name)) continue;
        // A failed copy ends the deploy before anything in the extensions root is changed.
        if (!copyIfChanged(*source / name, share / name, 0644)) return false;
      }
    }

    std::vector<fs::path> stale;
    // Names are collected first so the folder is not modified while it is being listed; a listing
    // error just ends the scan.
    for (fs::directory_iterator it(cursorExtensionsRoot(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(kStaleExtensionPrefix)) stale.push_back(it->path());
    }
    for (const fs::path& p : stale) {
      std::error_code ignored;
      // Removal failures are ignored; a surviving stale folder does not fail the deploy.
      fs::remove_all(p, ignored);
    }

    const fs::path dest = cursorJumpExtensionDest();
    bool unchanged = true;
    for (std::string_view name : kExtensionFiles) {
      // A file missing from either side counts as changed, so a first install always copies.
      if (!sameBytes(*source / name, dest / name)) unchanged = false;
    }
    if (!unchanged) {
      if (!platform::files::createDirectories(dest) || !platform::files::isDirectory(dest)) return false;
      for (std::string_view name : kExtensionFiles) {
        if (!isRegularFile(*source / name)) continue;
        if (!copyIfChanged(*source / name, dest / name, 0644)) return false;
      }
      // The previous instance's sockets would lead the jump client to a dead extension.
      deleteJumpSockets();
    }

    // The registry entry is refreshed on every deploy, whether or not files changed, so an edited
    // or deleted entry is set again.
    rewriteCursorJumpExtensionsRegistry(dest, dest / "package.json");
    // Success rests on the destination's package.json, not on the registry step, whose failures
    // stay silent.
    return isRegularFile(dest / "package.json");
  } catch (...) {
    return false;
  }
}

void rewriteCursorJumpExtensionsRegistry(const fs::path& dest, const fs::path& packageJSON) {
  try {
    const fs::path registry = cursorExtensionsRoot() / "extensions.json";
    auto text = platform::files::read(registry);
    if (!text) return;  // missing or unreadable: Cursor's file is never created or guessed at
    auto doc = platform::json::parse(*text);
    if (!doc || !doc->is_array()) return;
    // One non-object element stops the whole rewrite before anything is written.
    for (const Json& e : *doc) {
      if (!e.is_object()) return;
    }
    const std::string version = versionOf(packageJSON);
    bool found = false;
    // Every matching entry is refreshed, so duplicates all end with the same path and version;
    // when none matches, one new entry is appended.
    for (Json& e : *doc) {
      if (!isExtensionEntry(e)) continue;
      fillEntry(e, dest, version);
      found = true;
    }
    if (!found) {
      Json entry = Json::object();
      fillEntry(entry, dest, version);
      doc->push_back(std::move(entry));
    }
    (void)platform::files::replaceKeepingMode(registry, platform::json::pretty(*doc));
  } catch (...) {
  }
}

std::string fileURI(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out = "file://";
  // Reading bytes as unsigned char keeps values above 0x7F positive, so both nibbles index kHex
  // within 0 to 15.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace flarepost::Installer
