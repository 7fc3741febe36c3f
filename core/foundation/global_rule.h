#pragma once
// The user's global rules (short Markdown instructions for every coding agent)
// and the catalog of built-in rules. Composition, export and import are
// operations of Config (config.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace flarepost {

struct GlobalRule {
  std::string id;     // a random UUID text for every rule the system creates
  std::string title;  // may be empty
  std::string body;   // Markdown; may be empty
  bool enabled = true;
  bool syncToCloud = true;
  double updatedAt = 0;                // seconds since 1970
  std::optional<double> cloudSyncedAt;  // absent: never synchronised

  bool operator==(const GlobalRule&) const = default;

  // Every key may be missing (id: a new UUID; title, body: empty; switches: true;
  // updatedAt: now), but a present key of the wrong type throws json::Error.
  // Keys are read under their own names or in the snake_case form of config.json.
  static GlobalRule fromJson(const platform::json::Json& j);
  // Keys are the field names; cloudSyncedAt only when present.
  platform::json::Json toJson() const;
  // The same with the snake_case keys of config.json ("sync_to_cloud", ...).
  platform::json::Json toSettingsJson() const;

  // One rule object of an older settings file. Never fails on types: nullopt only
  // when "body" holds no text.
  static std::optional<GlobalRule> fromLooseJson(const platform::json::Json& obj);
  // The single free text of the oldest settings form as one rule, titled by its first line.
  static GlobalRule migratedFrom(std::string_view text);

  void markEdited(double at) { updatedAt = at; }
  // Same title, body and enabled switch; ids and times are ignored.
  bool contentEquals(const GlobalRule& other) const {
    return title == other.title && body == other.body && enabled == other.enabled;
  }
};

struct BuiltinRule {
  std::string id;
  std::string title;
  std::string body;
  bool defaultEnabled = true;

  bool operator==(const BuiltinRule&) const = default;
};

struct BuiltinRules {
  // The fixed catalog, built once.
  static const std::vector<BuiltinRule>& catalog();
};

// Seconds since 1970 with the fraction, as rules store their times.
double currentTimeSeconds();

}  // namespace flarepost
