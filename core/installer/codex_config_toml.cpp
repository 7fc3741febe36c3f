#include "core/installer/codex_config_toml.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/toml_lines.h"

namespace flarepost::Installer {

namespace {

using platform::toml::byteOrderMark;
using platform::toml::Document;
using platform::toml::Line;
using platform::toml::LineKind;
using platform::toml::join;
using platform::toml::scan;

Line plainLine(std::string body, bool crlf) {
  Line l;
  l.body = std::move(body);
  l.crlf = crlf;
  return l;
}

// A dotted key or table name made of exactly these parts. No global key lists: every run of
// the program, hooks included, would build them at start.
bool keyIs(const std::vector<std::string>& key, std::initializer_list<std::string_view> parts) {
  return std::equal(key.begin(), key.end(), parts.begin(), parts.end());
}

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

namespace {

bool startsWithKey(const std::vector<std::string>& key, std::initializer_list<std::string_view> parts) {
  return key.size() >= parts.size() && std::equal(parts.begin(), parts.end(), key.begin());
}

HooksFeatureEdit declined(std::string problem) { return HooksFeatureEdit{std::nullopt, false, std::move(problem)}; }

std::string lineNo(std::size_t index) { return "line " + std::to_string(index + 1); }

// Turns hooks on in the inline table `features = { ... }` that starts on doc.lines[at]:
// "hooks = false" there becomes true, else ", hooks = true" follows the last member.
// Returns the declined edit, or nullopt once doc holds the change (or needs none).
std::optional<HooksFeatureEdit> hooksInInlineTable(Document& doc, std::size_t at) {
  // The value's text across its lines, and where each line starts in it.
  std::string value = doc.lines[at].body.substr(doc.lines[at].valueOffset);
  std::vector<std::pair<std::size_t, std::size_t>> starts{{0, at}};
  for (std::size_t k = at + 1; k < doc.lines.size() && doc.lines[k].kind == LineKind::continuation; ++k) {
    value += '\n';
    starts.emplace_back(value.size(), k);
    value += doc.lines[k].body;
  }
  auto table = platform::toml::inlineTable(value);
  if (!table) return declined(lineNo(at) + " sets features in a form this edit cannot follow");
  auto edit = [&](std::size_t offset, std::size_t erase, std::string_view with) {
    auto it = std::prev(std::upper_bound(starts.begin(), starts.end(), std::make_pair(offset, doc.lines.size())));
    Line& line = doc.lines[it->second];
    const std::size_t column = offset - it->first + (it->second == at ? line.valueOffset : 0);
    line.body.replace(column, erase, with);
  };
  for (const auto& m : table->members) {
    if (!startsWithKey(m.key, {"hooks"})) continue;
    const std::string v = value.substr(m.valueBegin, m.valueEnd - m.valueBegin);
    if (m.key.size() > 1) return declined(lineNo(at) + " makes hooks a table");
    if (v == "true") return std::nullopt;
    if (v != "false") return declined(lineNo(at) + " sets hooks to " + v);
    edit(m.valueBegin, v.size(), "true");
    return std::nullopt;
  }
  if (table->members.empty()) {
    edit(table->close, 0, value[table->close - 1] == '{' ? " hooks = true " : "hooks = true ");
  } else {
    edit(table->members.back().valueEnd, 0, ", hooks = true");
  }
  return std::nullopt;
}

}  // namespace

HooksFeatureEdit hooksFeatureEdit(std::string_view text) {
  // Codex reads no key of such a file, and an edit would not make it readable.
  if (auto why = platform::toml::unreadableBytes(text)) return declined("it " + *why);
  Document doc = scan(text);
  if (doc.unterminated) return declined("it ends inside an unclosed string or array");
  // Codex cannot read the file, and lines after it would be taken for keys and tables.
  if (doc.unclosedLine) return declined(lineNo(*doc.unclosedLine) + " holds a string that is not closed");
  // Codex refuses it too, and a [features] table it hides would get a second one.
  if (doc.brokenHeaderLine) return declined(lineNo(*doc.brokenHeaderLine) + " holds a table header that is not well formed");

  // Features come as a [features] table, as `features = { ... }` or as top-level dotted keys
  // `features.x = ...`; the flag goes in the form the file uses, as a second one is invalid.
  std::optional<std::size_t> featuresHeader, featuresArray, featuresValue, lastDotted, hooksTable;
  std::vector<std::size_t> hookLines;

  std::vector<std::string> table;
  bool inArray = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const Line& line = doc.lines[i];
    if (line.kind == LineKind::table || line.kind == LineKind::arrayTable) {
      table = line.key;
      inArray = line.kind == LineKind::arrayTable;
      if (keyIs(line.key, {"features"})) {
        if (inArray) featuresArray = featuresArray.value_or(i);
        else if (!featuresHeader) featuresHeader = i;
      } else if (startsWithKey(line.key, {"features", "hooks"})) {
        hooksTable = hooksTable.value_or(i);
      }
      continue;
    }
    if (line.kind != LineKind::keyValue || inArray) continue;
    std::vector<std::string> path = table;
    path.insert(path.end(), line.key.begin(), line.key.end());
    if (keyIs(path, {"features", "hooks"})) hookLines.push_back(i);
    else if (startsWithKey(path, {"features", "hooks"})) hooksTable = hooksTable.value_or(i);
    else if (table.empty() && keyIs(line.key, {"features"})) featuresValue = featuresValue.value_or(i);
    else if (table.empty() && startsWithKey(line.key, {"features"})) lastDotted = i;
  }

  // Codex reads hooks only as true or false: no line of ours can stand beside a table.
  if (hooksTable) return declined(lineNo(*hooksTable) + " makes hooks a table");
  for (auto h : hookLines) {
    if (doc.lines[h].value == "true") return HooksFeatureEdit{std::nullopt, true, {}};
  }
  if (!hookLines.empty()) {
    for (auto h : hookLines) {
      // Any other value cannot be turned on without a second hooks key.
      if (doc.lines[h].value != "false") return declined(lineNo(h) + " sets hooks to " + doc.lines[h].value);
    }
    // Only the value changes: the key's spelling, the indentation and a comment stay.
    for (auto h : hookLines) {
      Line& line = doc.lines[h];
      const std::size_t eq = line.body.find('=');
      const std::size_t at = eq == std::string::npos ? std::string::npos : line.body.find("false", eq);
      if (at == std::string::npos) return declined(lineNo(h) + " sets hooks in a form this edit does not know");
      line.body.replace(at, 5, "true");
    }
  } else if (featuresArray) {
    return declined(lineNo(*featuresArray) + " makes features an array of tables");
  } else if (featuresValue) {
    if (!doc.lines[*featuresValue].value.starts_with('{'))
      return declined(lineNo(*featuresValue) + " sets features to a value that is not a table");
    if (auto refused = hooksInInlineTable(doc, *featuresValue)) return *refused;
  } else if (featuresHeader) {
    bool crlf = doc.lines[*featuresHeader].crlf;
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(*featuresHeader) + 1,
                     plainLine("hooks = true", crlf));
  } else if (lastDotted) {
    // Beside the user's dotted keys, after the last one's value, indented as it is.
    const Line& last = doc.lines[*lastDotted];
    const std::size_t from = *lastDotted == 0 && text.starts_with(byteOrderMark) ? byteOrderMark.size() : 0;
    const std::string indent = last.body.substr(from, last.body.find_first_not_of(" \t", from) - from);
    const bool crlf = last.crlf;
    std::size_t after = *lastDotted + 1;
    while (after < doc.lines.size() && doc.lines[after].kind == LineKind::continuation) ++after;
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(after),
                     plainLine(indent + "features.hooks = true", crlf));
  } else {
    // A file of nothing but the mark is as empty as one without it.
    if (!doc.lines.back().text().empty() && text != byteOrderMark) doc.lines.push_back(plainLine("", false));
    doc.lines.push_back(plainLine("[features]", false));
    doc.lines.push_back(plainLine("hooks = true", false));
  }

  std::string result = join(doc.lines);
  if (result == text) return HooksFeatureEdit{std::nullopt, true, {}};
  return HooksFeatureEdit{std::move(result), true, {}};
}

std::optional<std::string> tomlWithHooksFeature(std::string_view text) { return hooksFeatureEdit(text).text; }

std::optional<std::string> tomlWithTopLevelModel(std::string_view text, std::string_view modelId) {
  auto quoted = tomlBasicString(modelId);
  if (!quoted) return std::nullopt;
  std::string newLine = "model = " + *quoted;

  Document doc = scan(text);
  // The mark stays first: the line that takes the first line's place carries it.
  const std::string mark(text.starts_with(byteOrderMark) ? byteOrderMark : "");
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
      doc.lines[i] = plainLine(i == 0 ? mark + newLine : newLine, crlf);
      return join(doc.lines);
    }
  }
  std::size_t at = firstHeader.value_or(0);
  Line added = plainLine(newLine, doc.lines[at].crlf);
  if (at == 0 && !mark.empty()) {
    doc.lines[0].body.erase(0, mark.size());
    added.body.insert(0, mark);
  }
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
  return join(doc.lines);
}

}  // namespace flarepost::Installer
