// The simdjson readers of JSON Lines records must agree with parse(): the same verdict,
// the same value (number types included), the same dispatch fields.
#include <cmath>
#include <cstring>

#include "platform/json_line.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;

namespace {

// Equal values of equal types all the way down (nlohmann's == calls 0u and -0 equal).
bool identical(const json::Json& a, const json::Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !identical(*ia, *ib)) return false;
      return true;
    }
    case json::Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i])) return false;
      return true;
    }
    case json::Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

std::optional<std::string> text(const json::Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return std::nullopt;
  return json::getString(*obj, key);
}

// Whether the dispatch fields are those of the value parse() gave.
bool fieldsOf(const json::Json& full, const json::LineFields& f) {
  const json::Json* payload = full.is_object() ? json::getObject(full, "payload") : nullptr;
  return f.isObject == full.is_object() && f.type == text(&full, "type") && f.role == text(&full, "role") &&
         f.cwd == text(&full, "cwd") && f.payloadIsObject == (payload != nullptr) &&
         f.payloadType == text(payload, "type") && f.payloadRole == text(payload, "role") &&
         f.payloadCwd == text(payload, "cwd");
}

// What a shaped read should keep of the value parse() gave.
json::Json cut(const json::Json& value, const json::Shape* shape) {
  if (!shape) return value;
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : value) out.push_back(cut(item, shape));
    return out;
  }
  if (!value.is_object()) return value;
  json::Json out = json::Json::object();
  for (const auto& member : shape->members)
    if (auto it = value.find(std::string(member.key)); it != value.end()) out[std::string(member.key)] = cut(*it, member.shape);
  return out;
}

// Nested as the transcript readers cut their records: a member kept whole, objects cut
// again, lists whose items are cut.
const json::Shape kItem{{{"type"}, {"text"}}};
const json::Shape kMessage{{{"role"}, {"content", &kItem}}};
const json::Shape kRecord{{{"type"}, {"message", &kMessage}, {"payload", &kMessage}, {"z"}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both the bytes as they come and an empty view with no storage behind it.
  for (const std::string_view input : {fuzz_support::text(data, size), std::string_view{}}) {
    const auto full = json::parse(input);

    const auto fast = json::parseFast(input);
    FUZZ_CHECK(full.has_value() == fast.has_value());
    if (full) FUZZ_CHECK(identical(*full, *fast));

    const json::LineFields fields = json::lineFields(input);
    if (fields.parsed) {
      FUZZ_CHECK(full.has_value());
      FUZZ_CHECK(fieldsOf(*full, fields));
    }

    // A skim that speaks vouches for the UTF-8 and, where parse() accepts the text, for
    // the fields.
    FUZZ_CHECK(json::isValidUtf8(input) == platform::text::isValidUtf8(input));
    const json::LineFields skim = json::skimFields(input, input.size());
    if (skim.parsed) {
      FUZZ_CHECK(platform::text::isValidUtf8(input));
      if (full) FUZZ_CHECK(fieldsOf(*full, skim));
    }

    json::Json built;
    const auto all = json::parseRecordIf(input, [](const json::LineFields&) { return true; }, built);
    FUZZ_CHECK(all != json::FastRecord::skipped);
    FUZZ_CHECK((all == json::FastRecord::built) == fields.parsed);
    if (all == json::FastRecord::built) FUZZ_CHECK(identical(built, *full));
    json::Json untouched;
    const auto none = json::parseRecordIf(input, [](const json::LineFields&) { return false; }, untouched);
    FUZZ_CHECK((none == json::FastRecord::skipped) == fields.parsed);

    json::Json shaped;
    const auto cutRecord = json::parseRecordShaped(input, nullptr, kRecord, shaped);
    FUZZ_CHECK(cutRecord != json::FastRecord::skipped || !full);
    FUZZ_CHECK((cutRecord == json::FastRecord::built) == fields.parsed);
    if (cutRecord == json::FastRecord::built) {
      FUZZ_CHECK(full.has_value());
      FUZZ_CHECK(identical(shaped, cut(*full, &kRecord)));
    }

    constexpr std::string_view keys[] = {"type", "payload"};
    bool hadMembers = false;
    const auto members = json::parseMembers(input, keys, &hadMembers);
    FUZZ_CHECK(members.has_value() == full.has_value());
    if (full) {
      if (full->is_object()) {
        json::Json kept = json::Json::object();
        for (auto key : keys)
          if (auto it = full->find(std::string(key)); it != full->end()) kept[std::string(key)] = *it;
        FUZZ_CHECK(identical(*members, kept));
        FUZZ_CHECK(hadMembers == !full->empty());
      } else {
        FUZZ_CHECK(identical(*members, *full));
      }
    }
  }
  return 0;
}
