/*
 * Loads Codex's thread table into a map keyed by thread id, and derives a display title and a
 * sub-agent flag from one row. load opens the database through the platform SQLite reader with a
 * deadline five seconds after the call, walks each row of kQuery, and converts its nine columns
 * with optionalText and requiredText. A row of the wrong width or type, an open failure, a walk
 * that does not finish, or any exception gives the empty map, so callers get the whole table or
 * nothing.
 */
#include "core/catalog/codex_thread_catalog.h"

#include <chrono>
#include <variant>

#include "core/installer/agent_paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace flarepost {

namespace text = platform::text;
namespace sqlite = platform::sqlite;

namespace {

constexpr auto kDeadline = std::chrono::seconds(5);

// Thrown only by the column converters to leave the row callback, which catches it.
struct BadRow {};

// NULL gives none; TEXT its text; any other type makes the whole table unreadable, as a
// decoder of the rows would reject it.
std::optional<std::string> optionalText(const sqlite::Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw BadRow{};
}

// The id and source columns must be TEXT; NULL is rejected here as well.
std::string requiredText(const sqlite::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw BadRow{};
}

}  // namespace

std::optional<std::string> CodexThreadMetadata::displayTitle() const {
  // The list order sets precedence: a name of "  " trims to empty and is passed over, so a title
  // "Fix build" wins.
  for (const auto* field : {&name, &title, &firstUserMessage, &preview}) {
    if (!*field) continue;
    std::string t = text::trim(**field);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

bool CodexThreadMetadata::isSubagent() const {
  const std::string lowered = text::lower(source);
  // Matching runs on the lower-cased source, so "SubAgent" also counts.
  if (text::contains(lowered, "subagent") || text::contains(lowered, "sub_agent")) return true;
  return (agentRole && !agentRole->empty()) || (agentNickname && !agentNickname->empty());
}

std::filesystem::path CodexThreadCatalog::defaultDatabase() { return Installer::codexHomeDir() / "state_5.sqlite"; }

CodexThreadMap CodexThreadCatalog::load(const std::filesystem::path& database) {
  try {
    sqlite::ReadOptions options;
    options.deadline = std::chrono::steady_clock::now() + kDeadline;
    auto reader = sqlite::Reader::open(database, options);
    if (!reader) return {};
    CodexThreadMap rows;
    bool bad = false;
    auto done = reader->forEach(kQuery, {}, [&](const sqlite::Row& row) {
      // The converters below read exactly nine columns.
      if (row.size() != 9) {
        bad = true;
        return false;
      }
      try {
        CodexThreadMetadata m;
        m.id = requiredText(row[0]);
        m.name = optionalText(row[1]);
        m.title = optionalText(row[2]);
        m.firstUserMessage = optionalText(row[3]);
        m.preview = optionalText(row[4]);
        m.cwd = optionalText(row[5]);
        m.source = requiredText(row[6]);
        m.agentRole = optionalText(row[7]);
        m.agentNickname = optionalText(row[8]);
        // The key is copied before m is moved, since m.id is not usable after the move.
        std::string id = m.id;
        rows.insert_or_assign(std::move(id), std::move(m));
        return true;
      } catch (const BadRow&) {
        bad = true;
        return false;
      }
    });
    // Rows gathered before a rejected row or an unfinished walk are discarded.
    if (!done || bad) return {};
    return rows;
  } catch (...) {
    return {};
  }
}

}  // namespace flarepost
