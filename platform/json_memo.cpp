/*
 * Stores each remembered value as one member of a single JSON object in a file, and every call
 * reads and parses the whole file again. A missing, unparsable or non-object file reads as an
 * empty object. Writes go through files::updateLocked, which holds the lock while it reads the
 * current bytes, runs a callback on them and writes the text the callback returns. The name-set
 * helpers keep sorted string arrays on top of get and update.
 */
#include "platform/json_memo.h"

#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/locked_update.h"

namespace platform::json_memo {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Lock wait given to updateLocked; when it runs out, update returns that failure's message after
// the file's path.
constexpr std::chrono::seconds kLockWait{5};

// Anything but a JSON object (no file, unparsable text, a top-level array) reads as empty, so the
// next write starts a damaged file afresh.
Json objectOf(const std::optional<std::string>& bytes) {
  if (!bytes) return Json::object();
  auto parsed = json::parse(*bytes);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

}  // namespace

std::optional<Json> get(const fs::path& file, std::string_view key) {
  Json all = objectOf(files::read(file));
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

std::expected<void, std::string> update(const fs::path& file, std::string_view key,
                                        const std::function<std::optional<Json>(const std::optional<Json>&)>& change) {
  // When the file is missing, `change` runs once here without the lock and again inside the locked
  // callback, so it must give the same answer for the same input.
  const bool present = files::exists(file);
  if (!present) {
    // Nothing remembered yet: only a value to keep makes the file.
    if (!change(std::nullopt)) return {};
    if (!files::createDirectories(file.parent_path(), 0700))
      return std::unexpected("cannot create folder " + file.parent_path().string());
  }
  auto done = files::updateLocked(file, 0600, kLockWait, [&](const std::optional<std::string>& bytes)
                                                               -> std::optional<std::string> {
    Json all = objectOf(bytes);
    std::optional<Json> current;
    if (auto it = all.find(key); it != all.end()) current = *it;
    std::optional<Json> next = change(current);
    // An unchanged value in an existing file returns nullopt, so updateLocked writes nothing.
    if (next == current && bytes) return std::nullopt;
    if (next) all[std::string(key)] = std::move(*next);
    else all.erase(std::string(key));
    return json::pretty(all);
  });
  if (!done) return std::unexpected(file.string() + ": " + done.error().message);
  return {};
}

std::set<std::string> names(const fs::path& file, std::string_view key) {
  std::set<std::string> out;
  auto value = get(file, key);
  // A missing key or a non-array value gives an empty set, and non-string items are dropped.
  if (!value || !value->is_array()) return out;
  for (const auto& n : *value)
    if (n.is_string()) out.insert(n.get<std::string>());
  return out;
}

std::expected<void, std::string> addNames(const fs::path& file, std::string_view key,
                                          const std::set<std::string>& added) {
  if (added.empty()) return {};
  return update(file, key, [&](const std::optional<Json>& old) -> std::optional<Json> {
    // A std::set merges and sorts: old ["b","a",1] with added {"c"} is stored as ["a","b","c"].
    std::set<std::string> all = added;
    if (old && old->is_array())
      for (const auto& n : *old)
        if (n.is_string()) all.insert(n.get<std::string>());
    return Json(all);
  });
}

std::expected<void, std::string> setNames(const fs::path& file, std::string_view key,
                                          const std::set<std::string>& kept) {
  return update(file, key, [&](const std::optional<Json>&) -> std::optional<Json> {
    // Returning nullopt makes update erase the key, or create no file when none exists.
    if (kept.empty()) return std::nullopt;
    return Json(kept);
  });
}

}  // namespace platform::json_memo
