/*
 * Reads JSON text with simdjson and builds the same nlohmann value that parse() would build,
 * falling back to parse() wherever simdjson's reading could differ. Texts up to 1 MiB reuse a
 * parser kept per thread; larger texts use a parser that lives only for the call. lineFields() and
 * the lazy skimFields() pull out a record's type, role and cwd, at the top level and inside
 * "payload", so a caller's keep predicate can refuse a record before any value is built. The
 * record functions report built, skipped (keep refused, or nesting beyond parse()'s bound) or
 * unknown (simdjson refused or threw), and parseMembers() and parseRecordShaped() keep only the
 * members a caller names.
 */
#include "platform/json_line.h"

#include <algorithm>

#include <simdjson.h>

#include "platform/json_full.h"

namespace platform::json {

namespace {

namespace dom = simdjson::dom;

// parse() refuses texts nested deeper than this (see json.cpp).
constexpr int kLineMaxDepth = 128;
// Larger texts get a parser of their own, so a thread does not keep its buffers.
constexpr std::size_t kKeptParserBytes = 1 << 20;

// simdjson's own bound, below parse()'s, so that whatever simdjson accepts parse() does
// too; deeper texts go to parse() and its exact bound.
constexpr std::size_t kFastMaxDepth = 120;

// Thrown by build() and buildShaped() for a container nested past kLineMaxDepth; callers report it
// as skipped, because parse() refuses such text.
struct TooDeep {};

// The caller must keep `own` alive as long as it uses the returned parser and any element it
// parsed. Small texts get the thread-local parser, which is allocated once at 64 KiB. Either
// parser refuses nesting beyond kFastMaxDepth, and callers then fall back to parse().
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

// Thrown by build() when `exactZero` is set and it meets a zero integer; the caller then parses
// the text again with parse().
struct NotLikeParse {};

// Whether the text may hold the number -0, which simdjson reads as the zero that parse()
// types unsigned (parse() types it signed). Dates and version texts put a digit before
// their "-0"; a rare false alarm only costs a full parse.
bool mayHoldMinusZero(std::string_view text) {
  // Each hit counts unless a digit comes before it. In "12-05" the '2' ends the hit, while in
  // {"x":-0} the ':' before "-0" returns true. Hits inside strings and in "-0.5" count too, and
  // cost only a fallback.
  for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    if (at == 0 || text[at - 1] < '0' || text[at - 1] > '9') return true;
  }
  return false;
}

// An empty default view has no bytes at all; simdjson wants a pointer even for none.
const char* bytesOf(std::string_view text) { return text.data() ? text.data() : ""; }

// The value parse() builds: non-negative integers unsigned, as nlohmann's lexer types them.
// With `exactZero` a zero integer throws NotLikeParse: simdjson reads "-0" as that zero,
// which parse() types as signed.
nlohmann::json build(dom::element e, int depth, bool exactZero = false) {
  // The root is at depth 1. With the limit at 128, a container at depth 129 throws, which matches
  // the 129th opening bracket that nestedTooDeep() refuses.
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      if (depth > kLineMaxDepth) throw TooDeep{};
      nlohmann::json a = nlohmann::json::array();
      for (dom::element x : dom::array(e)) a.push_back(build(x, depth + 1, exactZero));
      return a;
    }
    case dom::element_type::OBJECT: {
      if (depth > kLineMaxDepth) throw TooDeep{};
      nlohmann::json o = nlohmann::json::object();
      auto& members = o.get_ref<nlohmann::json::object_t&>();
      // The map keeps keys sorted, and a later member with a repeated key replaces the earlier
      // one.
      for (dom::key_value_pair kv : dom::object(e)) members.insert_or_assign(std::string(kv.key), build(kv.value, depth + 1, exactZero));
      return o;
    }
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v == 0 && exactZero) throw NotLikeParse{};
      // 5 becomes unsigned 5 and -3 stays signed, so comparisons with parse()'s values hold.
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

// A member of any other type reads as absent.
std::optional<std::string> textOf(dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return std::string(s);
}


// The named members of a value parse() built.
Json keepMembers(Json value, std::span<const std::string_view> keys, bool* hadMembers) {
  // A value that is not an object is returned whole, and `hadMembers` keeps the false its caller
  // set.
  if (!value.is_object()) return value;
  if (hadMembers) *hadMembers = !value.empty();
  Json out = Json::object();
  for (auto key : keys) {
    auto it = value.find(key);
    if (it != value.end()) out[std::string(key)] = std::move(*it);
  }
  return out;
}

// Resets `hadMembers` first, because the fast path may already have set it to true before it
// failed.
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

// Only members of an object named in `keys` are built, each at depth 2. A document that is not an
// object is built whole.
std::optional<Json> parseMembers(std::string_view text, std::span<const std::string_view> keys,
                                 bool* hadMembers) noexcept {
  if (hadMembers) *hadMembers = false;
  try {
    std::optional<dom::parser> own;
    dom::parser& parser = parserFor(text.size(), own);
    dom::element doc;
    // Numbers simdjson refuses (beyond 64 bits) are floats for parse(); nesting and
    // anything else it refuses get parse()'s own verdict.
    if (parser.parse(bytesOf(text), text.size(), true).get(doc) != simdjson::SUCCESS) {
      return parseMembersSlowly(text, keys, hadMembers);
    }
    dom::object obj;
    // With `exactZero` always set here, any zero integer throws, and the catch below redoes the
    // whole text with parse(). This keeps the signedness of 0 and -0 exact.
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return build(doc, 1, true);
    Json out = Json::object();
    for (dom::key_value_pair field : obj) {
      if (hadMembers) *hadMembers = true;
      // A linear search over `keys`; members that are not named are never built.
      if (std::find(keys.begin(), keys.end(), field.key) == keys.end()) continue;
      out[std::string(field.key)] = build(field.value, 2, true);
    }
    return out;
  } catch (...) {
    return parseMembersSlowly(text, keys, hadMembers);
  }
}

bool isValidUtf8(std::string_view text) noexcept { return simdjson::validate_utf8(bytesOf(text), text.size()); }

// On a parse failure or an exception this returns a default LineFields.
LineFields lineFields(std::string_view text) noexcept {
  try {
    std::optional<dom::parser> own;
    dom::parser& parser = parserFor(text.size(), own);
    dom::element doc;
    // The third argument lets simdjson copy the text into a padded buffer of its own, so `text`
    // needs no padding here, unlike in skimFields().
    if (parser.parse(bytesOf(text), text.size(), true).get(doc) != simdjson::SUCCESS) return LineFields{};
    return fieldsOf(doc);
  } catch (...) {
    return LineFields{};
  }
}

// `keep` sees the fields before anything is built, and a refusal costs no value. `out` is assigned
// only after a build completes.
FastRecord parseRecordIf(std::string_view text, const std::function<bool(const LineFields&)>& keep,
                         nlohmann::json& out) noexcept {
  try {
    std::optional<dom::parser> own;
    dom::parser& parser = parserFor(text.size(), own);
    dom::element doc;
    if (parser.parse(bytesOf(text), text.size(), true).get(doc) != simdjson::SUCCESS) return FastRecord::unknown;
    if (!keep(fieldsOf(doc))) return FastRecord::skipped;
    try {
      // Only text that may hold "-0" pays for the zero check and its fallback.
      out = build(doc, 1, mayHoldMinusZero(text));
    } catch (const TooDeep&) {
      return FastRecord::skipped;
    } catch (const NotLikeParse&) {
      auto parsed = parse(text);
      if (!parsed) return FastRecord::unknown;
      out = std::move(*parsed);
    }
    return FastRecord::built;
  } catch (...) {
    return FastRecord::unknown;
  }
}

namespace {

namespace od = simdjson::ondemand;

// Thrown by the lazy readers for any error other than a wrong type; skimFields() turns it into a
// default LineFields.
struct Unknown {};

// A text member of an object being read lazily; a value of another type is absent.
std::optional<std::string> skimText(od::value value) {
  std::string_view s;
  const auto error = value.get_string().get(s);
  if (error == simdjson::INCORRECT_TYPE) return std::nullopt;
  if (error) throw Unknown{};
  return std::string(s);
}

std::string_view skimKey(od::field& field) {
  std::string_view key;
  if (field.unescaped_key().get(key)) throw Unknown{};
  return key;
}

// `parsed` is set before the type test, so a document that is not an object still counts as
// parsed, with isObject false.
LineFields skimmed(od::document& doc) {
  LineFields out;
  od::object obj;
  const auto error = doc.get_object().get(obj);
  out.parsed = true;
  if (error == simdjson::INCORRECT_TYPE) return out;
  if (error) throw Unknown{};
  out.isObject = true;
  // Later members replace earlier ones with the same key, as in fieldsOf().
  for (auto member : obj) {
    od::field field;
    if (std::move(member).get(field)) throw Unknown{};
    const std::string_view key = skimKey(field);
    if (key == "type") {
      out.type = skimText(field.value());
    } else if (key == "role") {
      out.role = skimText(field.value());
    } else if (key == "cwd") {
      out.cwd = skimText(field.value());
    } else if (key == "payload") {
      od::object payload;
      const auto payloadError = field.value().get_object().get(payload);
      if (payloadError && payloadError != simdjson::INCORRECT_TYPE) throw Unknown{};
      // Each "payload" member clears the fields an earlier one set, so a later payload that is not
      // an object leaves none behind.
      out.payloadIsObject = !payloadError;
      out.payloadType.reset();
      out.payloadRole.reset();
      out.payloadCwd.reset();
      if (!out.payloadIsObject) continue;
      for (auto innerMember : payload) {
        od::field inner;
        if (std::move(innerMember).get(inner)) throw Unknown{};
        const std::string_view innerKey = skimKey(inner);
        if (innerKey == "type") out.payloadType = skimText(inner.value());
        else if (innerKey == "role") out.payloadRole = skimText(inner.value());
        else if (innerKey == "cwd") out.payloadCwd = skimText(inner.value());
      }
    }
  }
  return out;
}

}  // namespace

// The lazy parser reads up to SIMDJSON_PADDING bytes past the text; `readable` says how many bytes
// from text.data() may be read. For example, 100 bytes of text with `readable` of 100 are copied
// into a buffer of 100 plus the padding, filled with spaces.
LineFields skimFields(std::string_view text, std::size_t readable) noexcept {
  try {
    // Larger texts get a parser of their own, as parserFor() does.
    thread_local od::parser kept;
    thread_local std::string copy;
    std::optional<od::parser> own;
    od::parser& parser = text.size() <= kKeptParserBytes ? kept : own.emplace();
    std::string ownCopy;
    const char* bytes = bytesOf(text);
    // A null view is copied as well, because bytesOf() points it at a literal with no padding
    // behind it.
    if (!text.data() || readable < text.size() + simdjson::SIMDJSON_PADDING) {
      std::string& to = text.size() <= kKeptParserBytes ? copy : ownCopy;
      to.assign(text);
      to.resize(text.size() + simdjson::SIMDJSON_PADDING, ' ');
      bytes = to.data();
      readable = to.size();
    }
    od::document doc;
    if (parser.iterate(bytes, text.size(), readable).get(doc)) return LineFields{};
    return skimmed(doc);
  } catch (...) {
    return LineFields{};
  }
}

// A record is skipped here only when the skim parsed it and `keep` refused it. Anything else goes
// to parseRecordIf(), which parses again and may call `keep` a second time.
FastRecord skimRecordIf(std::string_view text, std::size_t readable, const std::function<bool(const LineFields&)>& keep,
                        nlohmann::json& out) noexcept {
  try {
    const LineFields fields = skimFields(text, readable);
    if (fields.parsed && !keep(fields)) return FastRecord::skipped;
  } catch (...) {
  }
  return parseRecordIf(text, keep, out);
}

// A predicate that keeps everything turns parseRecordIf() into a plain parse. A skip can only mean
// the nesting exceeded the bound, which parse() also refuses, and an unknown result goes to
// parse() itself.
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

// The DOM counterpart of skimmed(), with the same rules for duplicate keys and for a payload that
// is not an object.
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

// ---------------------------------------------------------------------------
// Records built only as far as a reader looks into them.

namespace {

// A null shape builds the value whole. Array items share the array's shape, and object members not
// named in the shape are dropped, while each named member takes its own shape.
nlohmann::json buildShaped(dom::element e, const Shape* shape, int depth, bool exactZero) {
  if (!shape) return build(e, depth, exactZero);
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      if (depth > kLineMaxDepth) throw TooDeep{};
      nlohmann::json a = nlohmann::json::array();
      for (dom::element x : dom::array(e)) a.push_back(buildShaped(x, shape, depth + 1, exactZero));
      return a;
    }
    case dom::element_type::OBJECT: {
      if (depth > kLineMaxDepth) throw TooDeep{};
      nlohmann::json o = nlohmann::json::object();
      auto& members = o.get_ref<nlohmann::json::object_t&>();
      for (dom::key_value_pair kv : dom::object(e)) {
        for (const auto& m : shape->members) {
          if (m.key != kv.key) continue;
          members.insert_or_assign(std::string(kv.key), buildShaped(kv.value, m.shape, depth + 1, exactZero));
          break;
        }
      }
      return o;
    }
    default:
      return build(e, depth, exactZero);
  }
}

// The same cut of a value parse() built.
void cutToShape(nlohmann::json& value, const Shape* shape) {
  // Applies buildShaped()'s cut to the value from the parse() fallback, so both paths return the
  // same members.
  if (!shape) return;
  if (value.is_array()) {
    for (auto& item : value) cutToShape(item, shape);
  } else if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
      auto m = std::find_if(shape->members.begin(), shape->members.end(),
                            [&](const Shape::Member& named) { return named.key == it->first; });
      if (m == shape->members.end()) {
        it = members.erase(it);
      } else {
        cutToShape(it->second, m->shape);
        ++it;
      }
    }
  }
}

}  // namespace

FastRecord parseRecordShaped(std::string_view text, const std::function<bool(const LineFields&)>& keep,
                             const Shape& shape, nlohmann::json& out) noexcept {
  try {
    std::optional<dom::parser> own;
    dom::parser& parser = parserFor(text.size(), own);
    dom::element doc;
    if (parser.parse(bytesOf(text), text.size(), true).get(doc) != simdjson::SUCCESS) return FastRecord::unknown;
    // Unlike parseRecordIf(), this accepts an empty `keep`, which keeps every record.
    if (keep && !keep(fieldsOf(doc))) return FastRecord::skipped;
    try {
      out = buildShaped(doc, &shape, 1, mayHoldMinusZero(text));
    } catch (const TooDeep&) {
      return FastRecord::skipped;
    } catch (const NotLikeParse&) {
      auto parsed = parse(text);
      if (!parsed) return FastRecord::unknown;
      cutToShape(*parsed, &shape);
      out = std::move(*parsed);
    }
    return FastRecord::built;
  } catch (...) {
    return FastRecord::unknown;
  }
}

}  // namespace platform::json
