#pragma once
// The "[[hooks]]" tables of TOML configurations, edited as text: the hub's own
// tables (and those of the dune-atoll bridge) and their marker comments go, the
// hub's new tables are appended between a begin and an end comment, and every other byte stays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo_drover::agents::toml_hooks {

struct TomlHookEntry {
  std::string event;
  std::optional<std::string> matcher;  // the empty matcher is written out
  std::string command;
  std::optional<std::uint64_t> timeout;
  bool operator==(const TomlHookEntry&) const = default;
};

// A stretch of the file: plain text, or one "[[hooks]]" table. `text` holds the
// original lines (carriage returns kept) joined with line feeds; joining every
// segment's text with line feeds gives the file back.
struct Segment {
  enum class Kind { text, hook };
  Kind kind = Kind::text;
  std::string text;
  TomlHookEntry entry;  // hook segments: the table's values, strings decoded
  bool operator==(const Segment&) const = default;
};

struct ConflictingKey {
  std::size_t line = 0;  // 1-based
  std::string key;       // "[hooks]", "[hooks." or "hooks ="
  bool operator==(const ConflictingKey&) const = default;
};

// A "hooks" key that cannot live beside "[[hooks]]" tables: a [hooks] or [hooks.x]
// header, or a top-level hooks assignment. Text inside multi-line values is skipped.
std::optional<ConflictingKey> detect_conflicting_hooks_key(std::string_view text);

// The command of a table the hub wrote (exactly as it writes them, see
// hook_manager::is_bridge_command), or one that runs the dune-atoll bridge.
bool is_hub_made_command(std::string_view command);

std::vector<Segment> parse_segments(std::string_view text);

// The closing comment of the hub's block: "end of " + marker.
std::string end_marker(std::string_view marker);

// The file without hub-made tables and without the hub's block: the comment lines from
// "# " + marker through "# " + end_marker and what lies between, and the line break the
// install put before them (a block of an earlier release, which had no end line, loses its
// marker line). Then, when there are entries, a blank line (or the break a last line lacks)
// and the block again. Every other byte stays, so an install and an uninstall give the file
// back, and a second install the same file.
std::string rebuild(const std::vector<Segment>& segments, const std::vector<TomlHookEntry>& entries,
                    std::string_view marker);

std::string render_hook(const TomlHookEntry& entry);

}  // namespace vireo_drover::agents::toml_hooks
