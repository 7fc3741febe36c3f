#include "platform/json_full.h"

namespace platform::json {

std::optional<Json> parse(std::string_view text) noexcept {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::expected<Json, std::string> parseOrError(std::string_view text) noexcept {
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
