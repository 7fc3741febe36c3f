#include "core/detection/transcript_rows.h"

#include "platform/text.h"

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

}  // namespace flarepost::transcript_rows
