#include "core/installer/codex_config_toml.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "platform/toml_lines.h"

namespace flarepost::Installer {

namespace {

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

HooksFeatureEdit hooksFeatureEdit(std::string_view text) {
  auto declined = [](std::string problem) { return HooksFeatureEdit{std::nullopt, false, std::move(problem)}; };
  auto lineNo = [](std::size_t index) { return "line " + std::to_string(index + 1); };
  Document doc = scan(text);
  if (doc.unterminated) return declined("it ends inside an unclosed string or array");
  // Codex cannot read the file, and lines after it would be taken for keys and tables.
  if (doc.unclosedLine) return declined(lineNo(*doc.unclosedLine) + " holds a string that is not closed");
  // Codex refuses it too, and a [features] table it hides would get a second one.
  if (doc.brokenHeaderLine) return declined(lineNo(*doc.brokenHeaderLine) + " holds a table header that is not well formed");

  std::optional<std::size_t> featuresHeader, featuresArray, otherRootFeatures;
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
      }
      continue;
    }
    if (line.kind != LineKind::keyValue) continue;
    if (!inArray && keyIs(table, {"features"}) && keyIs(line.key, {"hooks"})) {
      hookLines.push_back(i);
    } else if (table.empty() && !line.key.empty() && line.key.front() == "features") {
      if (keyIs(line.key, {"features", "hooks"})) hookLines.push_back(i);
      else otherRootFeatures = otherRootFeatures.value_or(i);
    }
  }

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
  } else if (featuresHeader) {
    bool crlf = doc.lines[*featuresHeader].crlf;
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(*featuresHeader) + 1,
                     plainLine("hooks = true", crlf));
  } else if (otherRootFeatures) {
    return declined(lineNo(*otherRootFeatures) + " defines features outside a [features] table");
  } else {
    if (!doc.lines.back().text().empty()) doc.lines.push_back(plainLine("", false));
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
