#include "platform/json_full.h"

namespace platform::json {

namespace {

// Copying, comparing and writing a value recurse once per level, so a value
// nested deeply enough overflows the stack long after the parse succeeded.
// Real formats stay far below this.
constexpr int kMaxDepth = 128;

// Whether brackets outside strings nest deeper than kMaxDepth. Exact for text
// that is valid JSON; anything else fails the parse that follows anyway.
bool nestedTooDeep(std::string_view text) noexcept {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0, n = text.size(); i < n; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

}  // namespace

// The only calls into nlohmann's parser: every outside text passes the depth bound first.
std::optional<Json> parse(std::string_view text) noexcept {
  if (nestedTooDeep(text)) return std::nullopt;
  try {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;  // allocation failure
  }
}

std::expected<Json, std::string> parseOrError(std::string_view text) noexcept {
  if (nestedTooDeep(text)) {
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> getString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> getInt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  double d = v->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<double> getNumber(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> getBool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* getObject(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

const Json* getArray(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_array() ? v : nullptr;
}

}  // namespace platform::json
