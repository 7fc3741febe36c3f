#pragma once
// The few fields of one JSON Lines record that transcript rules dispatch on, read
// with simdjson (validating, no document built) so that scans can pass over large
// records no rule uses without a full nlohmann parse.
#include <functional>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include "platform/json.h"

namespace platform::json {

struct LineFields {
  // False when the fast parser rejected the text; the other fields are then unknown
  // and the caller must fall back to parse() (it may accept what simdjson does not).
  bool parsed = false;
  bool isObject = false;
  // Text members (absent when missing or not text); a repeated key gives its last
  // value, as parse() keeps it.
  std::optional<std::string> type;
  std::optional<std::string> role;
  std::optional<std::string> cwd;
  bool payloadIsObject = false;
  std::optional<std::string> payloadType;
  std::optional<std::string> payloadRole;
  std::optional<std::string> payloadCwd;
};

LineFields lineFields(std::string_view text) noexcept;

// One record of a scan decoded with simdjson: its fields go to `keep` first, and only
// a record it keeps is built, into the value parse() would give (nesting bounded the
// same way). `unknown` when simdjson rejects the text: parse() may still accept it.
enum class FastRecord { unknown, skipped, built };
FastRecord parseRecordIf(std::string_view text, const std::function<bool(const LineFields&)>& keep,
                         nlohmann::json& out) noexcept;

// platform::text::isValidUtf8() through simdjson's validator: the same verdict, many
// times faster on long texts.
bool isValidUtf8(std::string_view text) noexcept;

// lineFields() read lazily: the whole text is checked as UTF-8, its structure only as
// far as the fields lie. So `parsed` tells that the text is valid UTF-8 and that, when
// parse() accepts it, these are its fields; it may still be no JSON at all. `readable`
// is how many bytes may be read from text.data() on (at least text.size(); 64 more save
// a copy).
LineFields skimFields(std::string_view text, std::size_t readable) noexcept;
// parseRecordIf() deciding on skimFields(): most of a record `keep` refuses is never
// parsed. A skipped text is valid UTF-8 and gives no value that `keep` takes, though it
// may not be JSON at all.
FastRecord skimRecordIf(std::string_view text, std::size_t readable,
                        const std::function<bool(const LineFields&)>& keep, nlohmann::json& out) noexcept;

// parse() of a whole text through simdjson where it can: the same value, faster on
// long strings; texts simdjson rejects go to parse() itself.
std::optional<nlohmann::json> parseFast(std::string_view text) noexcept;
// parse() of a JSON object's text keeping only the named members (the last of a
// repeated key, as parse() keeps it): the others are checked but never built, which
// saves most of the time on large records. `hadMembers` tells whether the whole object
// had any member. Text that is not an object comes back whole.
std::optional<Json> parseMembers(std::string_view text, std::span<const std::string_view> keys,
                                 bool* hadMembers = nullptr) noexcept;

// ---------------------------------------------------------------------------
// Records built only as far as a reader looks into them.

// The parts of a value that a reader uses: an object keeps only the listed members,
// each cut by its own shape (none: the whole value); a list keeps every item, each cut
// by the same shape; other values come whole.
struct Shape {
  struct Member {
    std::string_view key;
    const Shape* shape = nullptr;
  };
  std::vector<Member> members;
};

// parseRecordIf() whose built record holds only what `shape` names, as parse() would
// give those parts (the last of a repeated key). What is left out is still checked,
// so a text parse() rejects is never built.
FastRecord parseRecordShaped(std::string_view text, const std::function<bool(const LineFields&)>& keep,
                             const Shape& shape, nlohmann::json& out) noexcept;

}  // namespace platform::json
