/*
 * Splits TOML text into lines and classifies each one. A ScanState carried from line to line makes
 * the lines after an opened multi-line string, array or inline table continuations rather than
 * keys or headers. scan feeds every line to classify, which reads names and key paths with
 * parseKey and walks values up to a comment with scanValue; join rebuilds the text from bodies and
 * carriage returns. decodeString and basicString read and write string values, and unreadableBytes
 * reports the first byte a TOML reader refuses. inlineTable walks an inline table through
 * readMembers and skipValue, which recurse into nested values up to kMaxNesting levels.
 */
#include "platform/toml_lines.h"

#include <cstdint>
#include <cstdio>

#include "platform/text.h"
#include "platform/utf8_decode.h"

namespace platform::toml {

namespace {

// What survives between lines: whether a multi-line string is open and which quote closes it, and
// how many brackets and braces are open. One-line strings are never carried, because TOML cannot
// continue them.
struct ScanState {
  enum class Str { none, multiBasic, multiLiteral } str = Str::none;
  int depth = 0;  // open arrays and inline tables
  bool open() const { return str != Str::none || depth > 0; }
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

void skipSpaces(std::string_view s, std::size_t& i) {
  while (i < s.size() && isSpace(s[i])) ++i;
}

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Scans value text from s[i]; returns where a comment starts (or the end). Sets
// `bad` when a one-line string is not closed.
std::size_t scanValue(std::string_view s, std::size_t i, ScanState& st, bool& bad) {
  while (i < s.size()) {
    if (st.str != ScanState::Str::none) {
      const bool basic = st.str == ScanState::Str::multiBasic;
      const char q = basic ? '"' : '\'';
      // Inside a multi-line basic string, a backslash jumps over the next byte, so an escaped
      // quote never counts toward the closing three. Literal strings have no escapes.
      if (basic && s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s.compare(i, 3, std::string(3, q)) == 0) {
        i += 3;
        // Up to two more quotes belong to the content right before the closing ones.
        for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; ++extra) ++i;
        st.str = ScanState::Str::none;
        continue;
      }
      ++i;
      continue;
    }
    const char c = s[i];
    // A '#' outside any string starts a comment; its index is returned so the value text ends
    // there.
    if (c == '#') return i;
    if (c == '"' || c == '\'') {
      if (s.compare(i, 3, std::string(3, c)) == 0) {
        st.str = c == '"' ? ScanState::Str::multiBasic : ScanState::Str::multiLiteral;
        i += 3;
        continue;
      }
      ++i;
      // In a basic one-line string a backslash skips the byte after it, so "a\"b" ends at its last
      // quote.
      while (i < s.size() && s[i] != c) {
        if (c == '"' && s[i] == '\\') ++i;
        ++i;
      }
      // The line ended before the closing quote. The rest is taken as value, with no comment.
      if (i >= s.size()) {
        bad = true;
        return s.size();
      }
      ++i;
      continue;
    }
    // Brackets and braces share one counter, and closers without an opener never take it below
    // zero.
    if (c == '[' || c == '{') ++st.depth;
    else if ((c == ']' || c == '}') && st.depth > 0) --st.depth;
    ++i;
  }
  return s.size();
}

// A dotted key from s[i]: bare, "basic" or 'literal' parts. Leaves i after it and its spaces.
// Sets `bad` when a quoted part is not closed.
std::optional<std::vector<std::string>> parseKey(std::string_view s, std::size_t& i, bool& bad) {
  // Parts are joined by dots, with spaces allowed around each dot: `a . "b.c" . 'd'` gives {"a",
  // "b.c", "d"}.
  std::vector<std::string> parts;
  for (;;) {
    skipSpaces(s, i);
    if (i >= s.size()) return std::nullopt;
    std::string part;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          char e = s[i + 1];
          part += (e == '"' || e == '\\') ? std::string(1, e) : std::string(s.substr(i, 2));
          i += 2;
          continue;
        }
        part += s[i++];
      }
      if (i >= s.size()) {
        bad = true;
        return std::nullopt;
      }
      ++i;
    } else if (s[i] == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) {
        bad = true;
        return std::nullopt;
      }
      part = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      std::size_t start = i;
      while (i < s.size() && isBareKeyChar(s[i])) ++i;
      // Neither a quote nor a bare-key character: not a key. bad is left unset, so the line stays
      // `other` without an unclosed report.
      if (i == start) return std::nullopt;
      part = std::string(s.substr(start, i - start));
    }
    parts.push_back(std::move(part));
    skipSpaces(s, i);
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return parts;
  }
}

// Reads the line from body[from]. Sets `bad` when the line ends inside a one-line string
// or quoted key.
void classify(Line& line, std::size_t from, ScanState& st, bool& bad) {
  std::string_view s = line.body;
  // State left open by earlier lines makes this a continuation whatever its text. The scan only
  // moves the state on, and key and value stay empty.
  if (st.open()) {
    line.kind = LineKind::continuation;
    scanValue(s, 0, st, bad);
    return;
  }
  std::size_t i = from;
  skipSpaces(s, i);
  if (i >= s.size()) {
    line.kind = LineKind::blank;
    return;
  }
  if (s[i] == '#') {
    line.kind = LineKind::comment;
    return;
  }
  // bracket is set for any line starting with '[' outside a value, even one that fails below; scan
  // reports such a line as brokenHeaderLine.
  if (s[i] == '[') {
    line.bracket = true;
    bool array = i + 1 < s.size() && s[i + 1] == '[';
    i += array ? 2 : 1;
    auto key = parseKey(s, i, bad);
    // "[[a]]" needs "]]" and "[a]" needs "]". Anything after them but spaces or a comment, as in
    // "[a] x", leaves the kind `other`.
    if (!key || s.compare(i, array ? 2 : 1, array ? "]]" : "]") != 0) return;
    i += array ? 2 : 1;
    skipSpaces(s, i);
    if (i < s.size() && s[i] != '#') return;
    line.kind = array ? LineKind::arrayTable : LineKind::table;
    line.key = std::move(*key);
    return;
  }
  auto key = parseKey(s, i, bad);
  // After the key and its spaces, which parseKey already skipped, '=' must come next.
  if (!key || i >= s.size() || s[i] != '=') return;
  ++i;
  std::size_t valueStart = i;
  // scanValue may open a multi-line string, array or inline table here, and that turns the
  // following lines into continuations. value keeps only this line's part.
  std::size_t commentAt = scanValue(s, i, st, bad);
  line.kind = LineKind::keyValue;
  line.key = std::move(*key);
  // The offset points right after '=', before the spaces that `value` has trimmed, and on the
  // first line it includes any byte-order mark.
  line.valueOffset = valueStart;
  line.value = std::string(trimmed(s.substr(valueStart, commentAt - valueStart)));
}

}  // namespace

Document scan(std::string_view text) {
  Document doc;
  ScanState st;
  // TOML readers skip a mark at the very start; anywhere else U+FEFF is a character.
  std::size_t from = text.starts_with(byteOrderMark) ? byteOrderMark.size() : 0;
  // A carriage return before each line feed is noted in crlf and cut from body, so classification
  // never sees it.
  for (auto& piece : platform::text::split(text, '\n')) {
    Line line;
    line.crlf = !piece.empty() && piece.back() == '\r';
    line.body = line.crlf ? piece.substr(0, piece.size() - 1) : piece;
    bool bad = false;
    classify(line, from, st, bad);
    // Only the first line starts after the byte-order mark.
    from = 0;
    if (bad && !doc.unclosedLine) doc.unclosedLine = doc.lines.size();
    if (line.bracket && line.kind != LineKind::table && line.kind != LineKind::arrayTable && !doc.brokenHeaderLine)
      doc.brokenHeaderLine = doc.lines.size();
    doc.lines.push_back(std::move(line));
  }
  // Only the state after the last line matters: text ending inside a value.
  doc.unterminated = st.open();
  return doc;
}

// Line feeds go between lines and text() restores each carriage return, so joining the unchanged
// lines of a scan gives back the scanned text.
std::string join(const std::vector<Line>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].text();
  }
  return out;
}


namespace {

// One escape at s[i] (after the backslash); false when it is not a TOML escape.
bool readEscape(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size()) return false;
  const char e = s[i++];
  switch (e) {
    case 'b': out += '\b'; return true;
    case 't': out += '\t'; return true;
    case 'n': out += '\n'; return true;
    case 'f': out += '\f'; return true;
    case 'r': out += '\r'; return true;
    case 'e': out += '\x1b'; return true;
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + digits > s.size()) return false;
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const char h = s[i + k];
        cp <<= 4;
        if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
        else return false;
      }
      // Surrogates and values above U+10FFFF are not scalar values and are refused. i moves past
      // the digits only once all are accepted.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += digits;
      text::appendUtf8(out, static_cast<char32_t>(cp));
      return true;
    }
    default: return false;
  }
}

// A newline right after the opening quotes of a multi-line string is not content.
void skipFirstNewline(std::string_view s, std::size_t& i) {
  if (s.compare(i, 2, "\r\n") == 0) i += 2;
  else if (i < s.size() && s[i] == '\n') ++i;
}

}  // namespace

std::optional<std::string> decodeString(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Only spaces and tabs may come before the opening quote.
  if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
  const char q = s[i];
  const bool basic = q == '"';
  std::string out;
  if (s.compare(i, 3, std::string(3, q)) == 0) {
    i += 3;
    skipFirstNewline(s, i);
    while (i < s.size()) {
      if (s.compare(i, 3, std::string(3, q)) == 0) {
        // Up to two quotes before the closing three are content.
        std::size_t run = 3;
        while (run < 5 && i + run < s.size() && s[i + run] == q) ++run;
        out.append(run - 3, q);
        return out;
      }
      if (basic && s[i] == '\\') {
        std::size_t j = i + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        if (j < s.size() && (s[j] == '\n' || s[j] == '\r')) {
          // A line-ending backslash swallows the line break and the white space after it.
          while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
          i = j;
          continue;
        }
        ++i;
        if (!readEscape(s, i, out)) return std::nullopt;
        continue;
      }
      // A CRLF in the content becomes one line feed; a lone carriage return is copied as it
      // stands.
      if (s.compare(i, 2, "\r\n") == 0) {
        out += '\n';
        i += 2;
        continue;
      }
      out += s[i++];
    }
    // The text ended before the closing three quotes.
    return std::nullopt;
  }
  ++i;
  while (i < s.size()) {
    const char c = s[i];
    if (c == q) return out;
    // A one-line string may not reach a line break.
    if (c == '\n' || c == '\r') return std::nullopt;
    if (basic && c == '\\') {
      ++i;
      if (!readEscape(s, i, out)) return std::nullopt;
      continue;
    }
    out += c;
    ++i;
  }
  return std::nullopt;
}

std::string basicString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          // Six characters and the terminating NUL fit in the 8-byte buffer.
          std::snprintf(buf, sizeof buf, "\\u%04X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// line and column start at 1 and byte at 0. Columns advance once per decoded code point, so "é"
// counts one column. A NUL decodes with ok set and cp 0, and d.ok picks which message is returned.
std::optional<std::string> unreadableBytes(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::detail::decodeAt(text, i);
    if (!d.ok || d.cp == 0) {
      const std::string place = "at line " + std::to_string(line) + ", column " + std::to_string(column) +
                                " (byte " + std::to_string(i) + ")";
      return d.ok ? "holds a NUL byte " + place : "is not UTF-8 text: invalid byte " + place;
    }
    if (d.cp == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += d.len;
  }
  return std::nullopt;
}

namespace {

// Spaces, line breaks and comments, as they may stand between the parts of a value.
void skipBlank(std::string_view s, std::size_t& i) {
  // A comment runs up to its line feed, and the next pass of the loop skips that line feed.
  while (i < s.size()) {
    if (isSpace(s[i]) || s[i] == '\n' || s[i] == '\r') ++i;
    else if (s[i] == '#') while (i < s.size() && s[i] != '\n') ++i;
    else break;
  }
}

// Expects a quote at s[i] and only finds where the string ends, leaving i just past it. A one-line
// string must close before a line feed.
bool skipString(std::string_view s, std::size_t& i) {
  const char q = s[i];
  const bool basic = q == '"';
  const std::string triple(3, q);
  if (s.compare(i, 3, triple) == 0) {
    for (i += 3; i < s.size();) {
      if (basic && s[i] == '\\') {
        i += 2;
      } else if (s.compare(i, 3, triple) == 0) {
        i += 3;
        for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; ++extra) ++i;
        return true;
      } else {
        ++i;
      }
    }
    return false;
  }
  for (++i; i < s.size() && s[i] != q && s[i] != '\n'; ++i) {
    if (basic && s[i] == '\\') ++i;
  }
  if (i >= s.size() || s[i] != q) return false;
  ++i;
  return true;
}

// Nesting beyond this is refused rather than followed down the stack.
constexpr int kMaxNesting = 64;

// Declared ahead because readMembers and skipValue call each other.
bool skipValue(std::string_view s, std::size_t& i, int depth);

// The members of the inline table whose "{" is at s[i]; leaves i on its "}".
bool readMembers(std::string_view s, std::size_t& i, int depth, std::vector<InlineMember>* members) {
  // wantMember is true at the start and again only after a comma, so "{ a = 1 b = 2 }" fails at
  // 'b'. '}' is accepted right after "{" and after a trailing comma.
  bool wantMember = true;
  for (++i;;) {
    skipBlank(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;  // also after a trailing comma
    if (!wantMember) return false;
    bool bad = false;
    auto key = parseKey(s, i, bad);
    if (!key || i >= s.size() || s[i] != '=') return false;
    ++i;
    skipSpaces(s, i);
    const std::size_t begin = i;
    if (!skipValue(s, i, depth)) return false;
    // valueBegin and valueEnd bracket the value text in s, with the end just past its last byte
    // and before any spaces.
    if (members) members->push_back({std::move(*key), begin, i});
    skipBlank(s, i);
    wantMember = i < s.size() && s[i] == ',';
    if (wantMember) ++i;
  }
}

// One value from s[i]; leaves i right after it.
bool skipValue(std::string_view s, std::size_t& i, int depth) {
  // Every nested value adds one to depth, so a value more than 64 levels down fails before
  // recursing further.
  if (i >= s.size() || ++depth > kMaxNesting) return false;
  const char c = s[i];
  if (c == '"' || c == '\'') return skipString(s, i);
  if (c == '{') {
    // readMembers leaves i on '}', so ++i steps past it.
    if (!readMembers(s, i, depth, nullptr)) return false;
    ++i;
    return true;
  }
  if (c == '[') {
    // Elements are separated by commas, with line breaks and comments allowed between them and a
    // trailing comma before ']'.
    for (++i;;) {
      skipBlank(s, i);
      if (i >= s.size()) return false;
      if (s[i] == ']') {
        ++i;
        return true;
      }
      if (!skipValue(s, i, depth)) return false;
      skipBlank(s, i);
      if (i < s.size() && s[i] == ',') ++i;
      else if (i >= s.size() || s[i] != ']') return false;
    }
  }
  // A number, boolean, date or time; a date's time may follow it after one space.
  const std::size_t start = i;
  // A scalar is taken loosely as a run of key characters, '.', ':' and '+', with no check of its
  // form. A run shaped like dddd-dd-dd, followed by one space and a digit, takes the next run too,
  // as a date and time.
  auto scalarChar = [](char ch) { return isBareKeyChar(ch) || ch == '.' || ch == ':' || ch == '+'; };
  while (i < s.size() && scalarChar(s[i])) ++i;
  if (i - start == 10 && s[start + 4] == '-' && s[start + 7] == '-' && s.compare(i, 1, " ") == 0 &&
      i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
    for (++i; i < s.size() && scalarChar(s[i]);) ++i;
  }
  // An empty run, such as a stray ',' or '=', is no value.
  return i > start;
}

}  // namespace

// Only spaces and tabs may come before '{', and the text after the closing brace is not checked.
// close is the index of that '}' in value.
std::optional<InlineTable> inlineTable(std::string_view value) {
  std::size_t i = 0;
  skipSpaces(value, i);
  if (i >= value.size() || value[i] != '{') return std::nullopt;
  InlineTable table;
  if (!readMembers(value, i, 0, &table.members)) return std::nullopt;
  table.close = i;
  return table;
}

}  // namespace platform::toml
