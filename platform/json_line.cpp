#include "platform/json_line.h"

#include <algorithm>

#include <simdjson.h>

#include "platform/json_full.h"

namespace platform::json {

namespace {

namespace dom = simdjson::dom;

// parse() refuses texts nested deeper than this (see json.cpp).
constexpr int kMaxDepth = 128;
// Larger texts get a parser of their own, so a thread does not keep its buffers.
constexpr std::size_t kKeptParserBytes = 1 << 20;

// simdjson's own bound, below parse()'s, so that whatever simdjson accepts parse() does
// too; deeper texts go to parse() and its exact bound.
constexpr std::size_t kFastMaxDepth = 120;

struct TooDeep {};

dom::parser& parserFor(std::size_t size, std::optional<dom::parser>& own) {
  thread_local dom::parser kept = [] {
    dom::parser p;
    [[maybe_unused]] auto error = p.allocate(64 * 1024, kFastMaxDepth);  // a failed allocation fails the parses
    return p;
  }();
  if (size <= kKeptParserBytes) return kept;
  own.emplace();
  [[maybe_unused]] auto error = own->allocate(size, kFastMaxDepth);
  return *own;
}

struct NotLikeParse {};

// The value parse() builds: non-negative integers unsigned, as nlohmann's lexer types them.
// With `exactZero` a zero integer throws NotLikeParse: simdjson reads "-0" as that zero,
// which parse() types as signed.
nlohmann::json build(dom::element e, int depth, bool exactZero = false) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      if (depth > kMaxDepth) throw TooDeep{};
      nlohmann::json a = nlohmann::json::array();
      for (dom::element x : dom::array(e)) a.push_back(build(x, depth + 1, exactZero));
      return a;
    }
    case dom::element_type::OBJECT: {
      if (depth > kMaxDepth) throw TooDeep{};
      nlohmann::json o = nlohmann::json::object();
      auto& members = o.get_ref<nlohmann::json::object_t&>();
      for (dom::key_value_pair kv : dom::object(e)) members.insert_or_assign(std::string(kv.key), build(kv.value, depth + 1, exactZero));
      return o;
    }
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v == 0 && exactZero) throw NotLikeParse{};
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return v;
    }
    case dom::element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case dom::element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case dom::element_type::BOOL:
      return e.get_bool().value_unsafe();
    case dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

LineFields fieldsOf(dom::element doc);

std::optional<std::string> textOf(dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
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
    std::optional<dom::parser> own;
    dom::parser& parser = parserFor(text.size(), own);
    dom::element doc;
    // Numbers simdjson refuses (beyond 64 bits) are floats for parse(); nesting and
    // anything else it refuses get parse()'s own verdict.
    if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) {
      return parseMembersSlowly(text, keys, hadMembers);
    }
    dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return build(doc, 1, true);
    Json out = Json::object();
    for (dom::key_value_pair field : obj) {
      if (hadMembers) *hadMembers = true;
      if (std::find(keys.begin(), keys.end(), field.key) == keys.end()) continue;
      out[std::string(field.key)] = build(field.value, 2, true);
    }
    return out;
  } catch (...) {
    return parseMembersSlowly(text, keys, hadMembers);
  }
}

LineFields lineFields(std::string_view text) noexcept {
  try {
    std::optional<dom::parser> own;
    dom::parser& parser = parserFor(text.size(), own);
    dom::element doc;
    if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) return LineFields{};
    return fieldsOf(doc);
  } catch (...) {
    return LineFields{};
  }
}

FastRecord parseRecordIf(std::string_view text, const std::function<bool(const LineFields&)>& keep,
                         nlohmann::json& out) noexcept {
  try {
    std::optional<dom::parser> own;
    dom::parser& parser = parserFor(text.size(), own);
    dom::element doc;
    if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) return FastRecord::unknown;
    if (!keep(fieldsOf(doc))) return FastRecord::skipped;
    try {
      out = build(doc, 1);
    } catch (const TooDeep&) {
      return FastRecord::skipped;
    }
    return FastRecord::built;
  } catch (...) {
    return FastRecord::unknown;
  }
}

std::optional<nlohmann::json> parseFast(std::string_view text) noexcept {
  try {
    nlohmann::json value;
    switch (parseRecordIf(text, [](const LineFields&) { return true; }, value)) {
      case FastRecord::built:
        return value;
      case FastRecord::skipped:  // nested beyond parse()'s bound
        return std::nullopt;
      case FastRecord::unknown:
        break;
    }
  } catch (...) {
  }
  return parse(text);
}

namespace {

LineFields fieldsOf(dom::element doc) {
  LineFields out;
  {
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
  }
  return out;
}

}  // namespace

}  // namespace platform::json
