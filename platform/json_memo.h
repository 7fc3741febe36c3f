#pragma once
// A small file of values a program remembers between two of its runs (what an install
// changed in another program's file, so that the uninstall can put it back): a JSON
// object keyed by text, changed under the locked update helper.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace platform::json_memo {

// The value under `key`; nullopt when absent or when the file is missing or damaged.
std::optional<json::Json> get(const std::filesystem::path& file, std::string_view key);

// Replaces the value under `key` with what `change` makes of the current one (nullopt
// removes it). Creates the folder (0700) and the file (0600) only when there is a value
// to keep. A damaged file is started afresh. The error is a message.
std::expected<void, std::string> update(
    const std::filesystem::path& file, std::string_view key,
    const std::function<std::optional<json::Json>(const std::optional<json::Json>&)>& change);

// Sets of names under a key (a sorted JSON array of strings).
std::set<std::string> names(const std::filesystem::path& file, std::string_view key);
// Adds to the set; nothing is written when `added` is empty.
std::expected<void, std::string> addNames(const std::filesystem::path& file, std::string_view key,
                                          const std::set<std::string>& added);
// Replaces the set; an empty one forgets the key.
std::expected<void, std::string> setNames(const std::filesystem::path& file, std::string_view key,
                                          const std::set<std::string>& kept);

}  // namespace platform::json_memo
