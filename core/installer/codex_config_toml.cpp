#include "core/installer/codex_config_toml.h"

#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace flarepost::Installer {

namespace {

enum class LineKind { blank, comment, table, arrayTable, keyValue, continuation, other };

struct Line {
  std::string body;  // without the line feed and a carriage return before it
  bool crlf = false;
  LineKind kind = LineKind::other;
  std::vector<std::string> key;  // header name or key path
  std::string value;             // value text before any comment, trimmed (its first line)
  bool bracket = false;          // outside any value, the line starts with "["

  std::string text() const { return crlf ? body + "\r" : body; }
};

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
    if (c == '#') return i;
    if (c == '"' || c == '\'') {
      if (s.compare(i, 3, std::string(3, c)) == 0) {
        st.str = c == '"' ? ScanState::Str::multiBasic : ScanState::Str::multiLiteral;
        i += 3;
        continue;
      }
      ++i;
      while (i < s.size() && s[i] != c) {
        if (c == '"' && s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) {
        bad = true;
        return s.size();
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') ++st.depth;
    else if ((c == ']' || c == '}') && st.depth > 0) --st.depth;
    ++i;
  }
  return s.size();
}

// A dotted key from s[i]: bare, "basic" or 'literal' parts. Leaves i after it and its spaces.
std::optional<std::vector<std::string>> parseKey(std::string_view s, std::size_t& i) {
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
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else if (s[i] == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      part = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      std::size_t start = i;
      while (i < s.size() && isBareKeyChar(s[i])) ++i;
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

void classify(Line& line, ScanState& st) {
  std::string_view s = line.body;
  bool bad = false;
  if (st.open()) {
    line.kind = LineKind::continuation;
    scanValue(s, 0, st, bad);
    return;
  }
  std::size_t i = 0;
  skipSpaces(s, i);
  if (i >= s.size()) {
    line.kind = LineKind::blank;
    return;
  }
  if (s[i] == '#') {
    line.kind = LineKind::comment;
    return;
  }
  if (s[i] == '[') {
    line.bracket = true;
    bool array = i + 1 < s.size() && s[i + 1] == '[';
    i += array ? 2 : 1;
    auto key = parseKey(s, i);
    if (!key || s.compare(i, array ? 2 : 1, array ? "]]" : "]") != 0) return;
    i += array ? 2 : 1;
    skipSpaces(s, i);
    if (i < s.size() && s[i] != '#') return;
    line.kind = array ? LineKind::arrayTable : LineKind::table;
    line.key = std::move(*key);
    return;
  }
  auto key = parseKey(s, i);
  if (!key || i >= s.size() || s[i] != '=') return;
  ++i;
  std::size_t valueStart = i;
  std::size_t commentAt = scanValue(s, i, st, bad);
  line.kind = LineKind::keyValue;
  line.key = std::move(*key);
  line.value = std::string(trimmed(s.substr(valueStart, commentAt - valueStart)));
}

struct Document {
  std::vector<Line> lines;
  bool unterminated = false;
};

Document scan(std::string_view text) {
  Document doc;
  ScanState st;
  for (auto& piece : platform::text::split(text, '\n')) {
    Line line;
    line.crlf = !piece.empty() && piece.back() == '\r';
    line.body = line.crlf ? piece.substr(0, piece.size() - 1) : piece;
    classify(line, st);
    doc.lines.push_back(std::move(line));
  }
  doc.unterminated = st.open();
  return doc;
}

std::string join(const std::vector<Line>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].text();
  }
  return out;
}

Line plainLine(std::string body, bool crlf) {
  Line l;
  l.body = std::move(body);
  l.crlf = crlf;
  return l;
}

const std::vector<std::string> kFeatures{"features"};
const std::vector<std::string> kHooks{"hooks"};
const std::vector<std::string> kFeaturesHooks{"features", "hooks"};

}  // namespace

std::optional<std::string> tomlBasicString(std::string_view text) {
  if (!platform::text::isValidUtf8(text)) return std::nullopt;
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
      case '\r': return std::nullopt;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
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

std::optional<std::string> tomlWithHooksFeature(std::string_view text) {
  Document doc = scan(text);
  if (doc.unterminated) return std::nullopt;

  std::optional<std::size_t> featuresHeader;
  bool featuresArray = false;
  bool otherRootFeatures = false;
  struct HookLine {
    std::size_t index;
  };
  std::vector<HookLine> hookLines;

  std::vector<std::string> table;
  bool inArray = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const Line& line = doc.lines[i];
    if (line.kind == LineKind::table || line.kind == LineKind::arrayTable) {
      table = line.key;
      inArray = line.kind == LineKind::arrayTable;
      if (line.key == kFeatures) {
        if (inArray) featuresArray = true;
        else if (!featuresHeader) featuresHeader = i;
      }
      continue;
    }
    if (line.kind != LineKind::keyValue) continue;
    if (!inArray && table == kFeatures && line.key == kHooks) {
      hookLines.push_back({i});
    } else if (table.empty() && !line.key.empty() && line.key.front() == "features") {
      if (line.key == kFeaturesHooks) hookLines.push_back({i});
      else otherRootFeatures = true;
    }
  }

  for (const auto& h : hookLines) {
    if (doc.lines[h.index].value == "true") return std::nullopt;
  }
  if (!hookLines.empty()) {
    for (const auto& h : hookLines) {
      // Any other value cannot be turned on without a second hooks key.
      if (doc.lines[h.index].value != "false") return std::nullopt;
    }
    // Only the value changes: the key's spelling, the indentation and a comment stay.
    for (const auto& h : hookLines) {
      Line& line = doc.lines[h.index];
      const std::size_t eq = line.body.find('=');
      const std::size_t at = eq == std::string::npos ? std::string::npos : line.body.find("false", eq);
      if (at == std::string::npos) return std::nullopt;
      line.body.replace(at, 5, "true");
    }
  } else if (featuresArray) {
    return std::nullopt;
  } else if (featuresHeader) {
    bool crlf = doc.lines[*featuresHeader].crlf;
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(*featuresHeader) + 1,
                     plainLine("hooks = true", crlf));
  } else if (otherRootFeatures) {
    return std::nullopt;
  } else {
    if (!doc.lines.back().text().empty()) doc.lines.push_back(plainLine("", false));
    doc.lines.push_back(plainLine("[features]", false));
    doc.lines.push_back(plainLine("hooks = true", false));
  }

  std::string result = join(doc.lines);
  if (result == text) return std::nullopt;
  return result;
}

std::optional<std::string> tomlWithTopLevelModel(std::string_view text, std::string_view modelId) {
  auto quoted = tomlBasicString(modelId);
  if (!quoted) return std::nullopt;
  std::string newLine = "model = " + *quoted;

  Document doc = scan(text);
  std::optional<std::size_t> firstHeader;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const Line& line = doc.lines[i];
    if (line.kind == LineKind::continuation) continue;
    if (line.bracket) {
      firstHeader = i;
      break;
    }
    if (line.kind == LineKind::keyValue && line.key == std::vector<std::string>{"model"}) {
      // A value spread over several lines goes with its key.
      std::size_t end = i + 1;
      while (end < doc.lines.size() && doc.lines[end].kind == LineKind::continuation) ++end;
      bool crlf = line.crlf;
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(end));
      doc.lines[i] = plainLine(newLine, crlf);
      return join(doc.lines);
    }
  }
  std::size_t at = firstHeader.value_or(0);
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), plainLine(newLine, doc.lines[at].crlf));
  return join(doc.lines);
}

}  // namespace flarepost::Installer
