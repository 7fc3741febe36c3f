#include "platform/json_line.h"

#include <algorithm>

#include <simdjson.h>

#include "platform/json_full.h"

namespace platform::json {

namespace {

namespace dom = simdjson::dom;

std::optional<std::string> textOf(dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
}

// parse() refuses text nested deeper than this; the fast parser is set to the same bound.
constexpr std::size_t kMaxDepth = 128;

struct NotLikeParse {};

// The value as parse() builds it. Numbers keep parse()'s kinds: a non-negative integer
// is unsigned. Throws NotLikeParse where simdjson's value could differ from parse()'s.
Json toJson(dom::element value) {
  switch (value.type()) {
    case dom::element_type::OBJECT: {
      Json out = Json::object();
      // Later members replace earlier ones with the same key.
      for (dom::key_value_pair field : dom::object(value)) out[std::string(field.key)] = toJson(field.value);
      return out;
    }
    case dom::element_type::ARRAY: {
      Json out = Json::array();
      for (dom::element item : dom::array(value)) out.push_back(toJson(item));
      return out;
    }
    case dom::element_type::STRING: return Json(std::string(std::string_view(value)));
    case dom::element_type::INT64: {
      const std::int64_t n = std::int64_t(value);
      // "-0" reads as an unsigned zero here but is a signed integer for parse().
      if (n == 0) throw NotLikeParse{};
      if (n > 0) return Json(static_cast<std::uint64_t>(n));
      return Json(n);
    }
    case dom::element_type::UINT64: return Json(std::uint64_t(value));
    case dom::element_type::DOUBLE: return Json(double(value));
    case dom::element_type::BOOL: return Json(bool(value));
    case dom::element_type::NULL_VALUE: return Json(nullptr);
  }
  throw NotLikeParse{};
}

// The named members of a value parse() built.
Json keepMembers(Json value, std::span<const std::string_view> keys, bool* hadMembers) {
  if (!value.is_object()) return value;
  if (hadMembers) *hadMembers = !value.empty();
  Json out = Json::object();
  for (auto key : keys) {
    auto it = value.find(key);
    if (it != value.end()) out[std::string(key)] = std::move(*it);
  }
  return out;
}

std::optional<Json> parseMembersSlowly(std::string_view text, std::span<const std::string_view> keys,
                                       bool* hadMembers) noexcept {
  if (hadMembers) *hadMembers = false;
  try {
    auto parsed = parse(text);
    if (!parsed) return std::nullopt;
    return keepMembers(std::move(*parsed), keys, hadMembers);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> parseMembers(std::string_view text, std::span<const std::string_view> keys,
                                 bool* hadMembers) noexcept {
  if (hadMembers) *hadMembers = false;
  try {
    // The parser keeps buffers the size of the largest text it read: a rare large
    // text gets a parser of its own rather than growing the one the thread keeps.
    constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
    thread_local dom::parser kept;
    dom::parser once;
    dom::parser& parser = text.size() <= kKeptCapacity ? kept : once;
    if (parser.max_depth() != kMaxDepth &&
        parser.allocate(std::max(text.size(), kKeptCapacity), kMaxDepth) != simdjson::SUCCESS) {
      return parseMembersSlowly(text, keys, hadMembers);
    }
    dom::element doc;
    // Numbers simdjson refuses (beyond 64 bits) are floats for parse(); nesting and
    // anything else it refuses get parse()'s own verdict.
    if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) {
      return parseMembersSlowly(text, keys, hadMembers);
    }
    dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return toJson(doc);
    Json out = Json::object();
    for (dom::key_value_pair field : obj) {
      if (hadMembers) *hadMembers = true;
      if (std::find(keys.begin(), keys.end(), field.key) == keys.end()) continue;
      out[std::string(field.key)] = toJson(field.value);
    }
    return out;
  } catch (...) {
    return parseMembersSlowly(text, keys, hadMembers);
  }
}

LineFields lineFields(std::string_view text) noexcept {
  LineFields out;
  try {
    thread_local dom::parser parser;
    dom::element doc;
    if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) return out;
    out.parsed = true;
    dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return out;
    out.isObject = true;
    // Later members replace earlier ones with the same key.
    for (dom::key_value_pair field : obj) {
      if (field.key == "type") {
        out.type = textOf(field.value);
      } else if (field.key == "role") {
        out.role = textOf(field.value);
      } else if (field.key == "cwd") {
        out.cwd = textOf(field.value);
      } else if (field.key == "payload") {
        dom::object payload;
        out.payloadIsObject = field.value.get_object().get(payload) == simdjson::SUCCESS;
        out.payloadType.reset();
        out.payloadRole.reset();
        out.payloadCwd.reset();
        if (!out.payloadIsObject) continue;
        for (dom::key_value_pair inner : payload) {
          if (inner.key == "type") out.payloadType = textOf(inner.value);
          else if (inner.key == "role") out.payloadRole = textOf(inner.value);
          else if (inner.key == "cwd") out.payloadCwd = textOf(inner.value);
        }
      }
    }
  } catch (...) {
    return LineFields{};
  }
  return out;
}

}  // namespace platform::json
