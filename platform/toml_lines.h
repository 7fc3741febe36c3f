#pragma once
// A line scanner for TOML files edited as text (no TOML library): it follows
// strings, multi-line strings, arrays and inline tables across lines, so that
// table headers and keys are told apart from text that merely looks like them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::toml {

// UTF-8's byte-order mark. At the very start of the text it stays in the first line's
// body, so that join gives it back first, but is no part of that line's kind or key
// (valueOffset counts it); anywhere else it is a character like any other.
inline constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

enum class LineKind { blank, comment, table, arrayTable, keyValue, continuation, other };

struct Line {
  std::string body;  // without the line feed and a carriage return before it
  bool crlf = false;
  LineKind kind = LineKind::other;
  std::vector<std::string> key;  // header name or key path
  std::string value;             // value text before any comment, trimmed (its first line)
  std::size_t valueOffset = 0;   // where the value starts in body (key-value lines)
  bool bracket = false;          // outside any value, the line starts with "["

  std::string text() const { return crlf ? body + "\r" : body; }
};

struct Document {
  std::vector<Line> lines;  // the pieces between line feeds, a final empty one included
  bool unterminated = false;  // the text ends inside a string, an array or an inline table
  // The first line (from 0) that ends inside a one-line string or quoted key, which TOML
  // never continues on the next line.
  std::optional<std::size_t> unclosedLine;
  // The first line (from 0) that starts a table header outside any value but is no
  // well-formed one ("[features" unclosed, text after the "]"): TOML has no other line
  // that starts so, and a line after it would be taken for the previous table's.
  std::optional<std::size_t> brokenHeaderLine;
};

Document scan(std::string_view text);
// The lines joined with line feeds, each carriage return kept.
std::string join(const std::vector<Line>& lines);

// The string a TOML string value denotes ("basic", 'literal', """multi-line""" or
// '''multi-line'''), read from the start of `value`; the text after its closing
// quotes is ignored. nullopt when value does not start with a well-formed string.
std::optional<std::string> decodeString(std::string_view value);
// Text as a one-line TOML basic string, quotes included; control characters escaped.
std::string basicString(std::string_view text);

// What makes TOML readers refuse the text before any key: the first byte that is not
// UTF-8, or a NUL, which TOML allows nowhere. Worded to follow the file's path: "is not
// UTF-8 text: invalid byte at line 2, column 12 (byte 22)", "holds a NUL byte at line 1,
// column 11 (byte 10)"; columns count characters. nullopt when there is neither.
std::optional<std::string> unreadableBytes(std::string_view text);

// The inline table that `value` starts with, "{ a = 1, b.c = { d = 'x' } }", also spread
// over lines with comments and a trailing comma as TOML 1.1 allows: each member's key
// path and where its value lies in `value`, and where the closing brace is. nullopt when
// value does not start with a well-formed inline table.
struct InlineMember {
  std::vector<std::string> key;
  std::size_t valueBegin = 0;
  std::size_t valueEnd = 0;
};
struct InlineTable {
  std::vector<InlineMember> members;
  std::size_t close = 0;
};
std::optional<InlineTable> inlineTable(std::string_view value);

}  // namespace platform::toml
