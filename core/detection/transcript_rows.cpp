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

// The code point of the \uXXXX escape at raw[at], or -1 when it is not one.
long escapedCodePoint(std::string_view raw, std::size_t at) {
  if (at + 6 > raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hexValue(raw[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The only characters beyond ASCII whose lower-case form holds an ASCII letter:
// U+0130 (to "i" and a combining dot) and the Kelvin sign (to "k").
constexpr long kCapitalIWithDot = 0x0130;
constexpr long kKelvinSign = 0x212A;
constexpr std::string_view kCapitalIWithDotUtf8 = "\xC4\xB0";
constexpr std::string_view kKelvinSignUtf8 = "\xE2\x84\xAA";

char asciiAlnumLower(long cp) {
  if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z')) return static_cast<char>(cp);
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp == kCapitalIWithDot) return 'i';
  if (cp == kKelvinSign) return 'k';
  return 0;
}

}  // namespace

bool hasSignificantEscape(std::string_view raw) {
  for (std::size_t pos = raw.find("\\u"); pos != std::string_view::npos; pos = raw.find("\\u", pos + 1)) {
    const long v = escapedCodePoint(raw, pos);
    if (v < 0) return true;  // not a valid escape: let the parser decide
    if ((v >= 0x20 && v <= 0x7E) || v == kCapitalIWithDot || v == kKelvinSign) return true;
  }
  return false;
}

bool mayHoldLooseWord(std::string_view raw, std::string_view word) {
  if (word.empty()) return true;
  // The raw text read as a stream of lower-case ASCII letters and digits, escapes decoded,
  // every other character skipped (which can only let more rows through); the word is
  // searched in that stream with the usual prefix table, so each byte is read once.
  std::vector<std::size_t> fallback(word.size(), 0);
  for (std::size_t i = 1, k = 0; i < word.size(); ++i) {
    while (k > 0 && word[i] != word[k]) k = fallback[k - 1];
    if (word[i] == word[k]) ++k;
    fallback[i] = k;
  }
  std::size_t matched = 0;
  for (std::size_t i = 0; i < raw.size();) {
    char c = 0;
    const unsigned char b = static_cast<unsigned char>(raw[i]);
    if (b == '\\') {
      const long cp = escapedCodePoint(raw, i);
      if (cp >= 0) {
        c = asciiAlnumLower(cp);
        i += 6;
      } else {
        i += 2;  // a short escape such as \n decodes to no letter
      }
    } else if (b < 0x80) {
      c = asciiAlnumLower(b);
      ++i;
    } else if (raw.substr(i, kCapitalIWithDotUtf8.size()) == kCapitalIWithDotUtf8) {
      c = 'i';
      i += kCapitalIWithDotUtf8.size();
    } else if (raw.substr(i, kKelvinSignUtf8.size()) == kKelvinSignUtf8) {
      c = 'k';
      i += kKelvinSignUtf8.size();
    } else {
      ++i;
    }
    if (c == 0) continue;
    while (matched > 0 && word[matched] != c) matched = fallback[matched - 1];
    if (word[matched] == c) ++matched;
    if (matched == word.size()) return true;
  }
  return false;
}

bool feedLines(const std::string& path, const std::function<bool(std::string_view)>& fast,
               const std::function<void(std::string_view)>& slow) {
  return platform::lines::forEachLine(path, [&](std::string_view line) {
    // A line cut off mid-character by a crash stays in the rollout, and Codex resumes the
    // thread past it: one such line must not hide the rows around it.
    if (!fast(line) && platform::text::isValidUtf8(line)) slow(line);
    return true;
  });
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
  return feedLines(path, [](std::string_view) { return false; }, feed);
}

}  // namespace flarepost::transcript_rows
