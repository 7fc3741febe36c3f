#include "core/detection/transcript_rows.h"

#include "core/foundation/transcript_inspector.h"
#include "platform/line_reader.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace flarepost::transcript_rows {

namespace json = platform::json;
namespace text = platform::text;

std::optional<Json> parseRow(std::string_view line) {
  const std::string trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto row = json::parse(trimmed);
  if (!row || !row->is_object()) return std::nullopt;
  return row;
}

std::string lowerString(const Json& obj, std::string_view key) {
  auto s = json::getString(obj, key);
  return s ? text::lower(*s) : std::string();
}

std::optional<std::string> nonEmpty(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string t = text::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> nonEmpty(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it == obj.end() ? std::nullopt : nonEmpty(&*it);
}

bool isObjectList(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& e : value)
    if (!e.is_object()) return false;
  return true;
}

const Json* objectList(const Json& obj, std::string_view key) {
  const Json* a = json::getArray(obj, key);
  return a && isObjectList(*a) ? a : nullptr;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
}  // namespace

bool hasSignificantEscape(std::string_view raw) {
  for (std::size_t pos = raw.find("\\u"); pos != std::string_view::npos; pos = raw.find("\\u", pos + 1)) {
    if (pos + 6 > raw.size()) return true;
    int v = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
      const int h = hexValue(raw[i]);
      if (h < 0) return true;  // not a valid escape: let the parser decide
      v = v * 16 + h;
    }
    if ((v >= 0x20 && v <= 0x7E) || v == 0x212A) return true;
  }
  return false;
}

bool mayHoldLooseWord(std::string_view raw, std::string_view word) {
  if (word.empty()) return true;
  const char first = word[0];
  const char firstUpper = static_cast<char>(first - 'a' + 'A');
  for (std::size_t start = 0; start < raw.size(); ++start) {
    if (raw[start] != first && raw[start] != firstUpper) continue;
    std::size_t i = start + 1;
    std::size_t k = 1;
    while (k < word.size() && i < raw.size()) {
      const unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c == '\\') {
        i += 2;  // an escape such as \n decodes to no letter
        continue;
      }
      if (!isAsciiAlnum(c)) {
        ++i;
        continue;
      }
      if ((c | 0x20) != word[k]) break;
      ++k;
      ++i;
    }
    if (k == word.size()) return true;
  }
  return false;
}

std::string optionDisplayText(std::string_view label, const std::optional<std::string>& description) {
  std::string out(label);
  if (!description || description->empty()) return out;
  out += " \u2014 ";
  if (text::length(*description) > 60) {
    out += text::prefix(*description, 57);
    out += text::kEllipsis;
  } else {
    out += *description;
  }
  return out;
}

void collectToolResultIds(const Json& row, std::set<std::string>& answered) {
  const Json* message = platform::json::getObject(row, "message");
  const Json* content = message ? objectList(*message, "content") : nullptr;
  if (!content) return;
  for (const auto& item : *content) {
    if (platform::json::getString(item, "type") != "tool_result") continue;
    if (auto id = platform::json::getString(item, "tool_use_id")) answered.insert(*id);
  }
}

std::optional<std::vector<std::string>> tailLines(const std::optional<std::string>& path, std::int64_t maxLines) {
  if (!path || path->empty()) return std::nullopt;
  return TranscriptInspector::tailLines(*path, maxLines, TranscriptInspector::kTailBytes);
}

bool feedValidLines(const std::string& path, const std::function<void(std::string_view)>& feed) {
  bool valid = true;
  const bool read = platform::lines::forEachLine(path, [&](std::string_view line) {
    if (!platform::text::isValidUtf8(line)) {
      valid = false;
      return false;
    }
    feed(line);
    return true;
  });
  return read && valid;
}

}  // namespace flarepost::transcript_rows
