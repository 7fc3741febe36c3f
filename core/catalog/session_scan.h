#pragma once
// Steps the history sources share: query words, the text around a match, the
// working-directory rule, and cheap line filters that spare parsing lines no
// transcript rule can use.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace flarepost::SessionScan {

// The radius of the text shown on each side of a match.
inline constexpr int kMatchRadius = 60;

// The lower-cased query split at white space (line breaks included) into non-empty words.
std::vector<std::string> queryWords(std::string_view query);
// True when every word occurs in the lower-cased haystack.
bool containsAllWords(std::string_view haystack, const std::vector<std::string>& words);

// The text around the first occurrence of the query's first word in the lower-cased
// text: `radius` UTF-16 units on each side applied to the text as given, "…" where it
// is cut, at most 200 characters. None without a word, without an occurrence, or when
// lower-casing changed the text's UTF-16 length (the offsets would not line up).
std::optional<std::string> matchContext(std::string_view text, std::string_view query, int radius = kMatchRadius);

// The transcript turn rules whose records a scan keeps.
enum class TurnRule { claude, codex, cursor };

// The records of the lines from which the rule's reader could take a turn, decoded, in
// order (for the Cursor rule, only the members its reader reads). A record whose dispatch fields show it to be of another kind is never built;
// every record the fast reader cannot judge is decoded as the rule's own reader would,
// so the rule finds the same turns in the result as in the lines.
std::vector<platform::json::Json> recordsForRule(std::span<const std::string> lines, TurnRule rule);

// The first top-level "cwd" (or, with viaPayload, "payload"."cwd") that is text and not
// blank, in the first `maxLines` lines. Trimmed when `trimmed`, else as it stands.
std::optional<std::string> firstCwd(std::span<const std::string> lines, std::size_t maxLines, bool viaPayload,
                                    bool trimmed);

// Seconds since 1970 and the clock's points in time.
std::chrono::system_clock::time_point timePoint(double seconds);
double secondsOf(std::chrono::system_clock::time_point at);

// The last component of a path, trailing slashes ignored ("/" for "/", "" for "").
std::string lastPathComponent(std::string_view path);

}  // namespace flarepost::SessionScan
