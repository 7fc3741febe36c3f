#include "platform/json_line.h"

#include <gtest/gtest.h>

#include "platform/json_full.h"
#include "platform/text.h"

namespace json_line_test {

namespace json = platform::json;
using json::Json;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Whatever parseRecordIf builds equals what parse() gives, type of each number included.
TEST(JsonLine, BuiltRecordsEqualTheFullParse) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":-2,"c":1.5,"d":true,"e":null,"f":"x\u00e9\n","g":[1,{"h":[]}],"a":"last"})",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"small":1.5e-400,"e":1E2,"z":-0})",
      R"( {"padded":"ok"} )",
      "[1,2]",
      "\"text\"",
      nested(100),
  };
  for (const auto& t : texts) {
    Json built;
    ASSERT_EQ(json::parseRecordIf(t, [](const json::LineFields&) { return true; }, built), json::FastRecord::built) << t;
    const auto full = json::parse(t);
    ASSERT_TRUE(full) << t;
    EXPECT_EQ(built, *full) << t;
    EXPECT_EQ(built.dump(), full->dump()) << t;
    EXPECT_EQ(json::parseFast(t), full) << t;
  }
  Json a;
  json::parseRecordIf(R"({"n":5,"m":-5})", [](const json::LineFields&) { return true; }, a);
  EXPECT_TRUE(a["n"].is_number_unsigned());
  EXPECT_TRUE(a["m"].is_number_integer() && !a["m"].is_number_unsigned());
}

// parse() types -0 as a signed integer and 0 as an unsigned one; so do the fast paths.
TEST(JsonLine, MinusZeroKeepsItsSign) {
  for (const std::string& text : std::vector<std::string>{"-0", "[-0,0]", R"({"z":-0,"t":"2025-01-02","n":0})", R"({"n":0,"v":"v-0"})",
                                 R"({"d":"2025-01-02T03:04:05-07:00","n":0})"}) {
    const auto full = json::parse(text);
    ASSERT_TRUE(full) << text;
    Json built;
    ASSERT_EQ(json::parseRecordIf(text, [](const json::LineFields&) { return true; }, built), json::FastRecord::built)
        << text;
    const auto fast = json::parseFast(text);
    ASSERT_TRUE(fast) << text;
    // Equality ignores signedness: compare the kinds of every number.
    auto kinds = [](const Json& v) {
      std::string out;
      auto visit = [&](auto&& self, const Json& x) -> void {
        if (x.is_structured()) {
          for (const auto& e : x) self(self, e);
        } else if (x.is_number()) {
          out += x.is_number_unsigned() ? 'u' : x.is_number_integer() ? 'i' : 'f';
        }
      };
      visit(visit, v);
      return out;
    };
    EXPECT_EQ(built, *full) << text;
    EXPECT_EQ(kinds(built), kinds(*full)) << text;
    EXPECT_EQ(kinds(*fast), kinds(*full)) << text;
    // A record cut to the members a reader names keeps their kinds too.
    static const json::Shape numbers{{{"z"}, {"n"}, {"d"}}};
    Json shaped;
    ASSERT_EQ(json::parseRecordShaped(text, nullptr, numbers, shaped), json::FastRecord::built) << text;
    Json named = *full;
    if (named.is_object()) named.erase("t"), named.erase("v");
    EXPECT_EQ(shaped, named) << text;
    EXPECT_EQ(kinds(shaped), kinds(named)) << text;
  }
}

// Texts simdjson rejects are left to parse(): it accepts some of them.
TEST(JsonLine, UnknownWhereSimdjsonRejects) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{\"n\":123456789012345678901234567890}", true},  // parse() reads it as a double
      {"\xEF\xBB\xBF{}", true},                          // parse() skips a byte-order mark
      {nested(125), true},                               // beyond the fast reader's bound only
      {nested(129), false},                              // beyond parse()'s bound
      {"{\"a\":1,}", false},
      {"\"\\ud800\"", false},
      {"{\"a\":\"\xff\"}", false},
      {"{} x", false},
      {"", false},
  };
  for (const auto& [text, parses] : cases) {
    Json out;
    EXPECT_EQ(json::parseRecordIf(text, [](const json::LineFields&) { return true; }, out), json::FastRecord::unknown)
        << text;
    EXPECT_FALSE(json::lineFields(text).parsed) << text;
    EXPECT_EQ(json::parse(text).has_value(), parses) << text;
    EXPECT_EQ(json::parseFast(text), json::parse(text)) << text;
  }
  // An empty view with no storage behind it, as a default string_view is.
  Json out;
  const json::Shape noMembers;
  EXPECT_EQ(json::parseRecordIf(std::string_view{}, [](const json::LineFields&) { return true; }, out), json::FastRecord::unknown);
  EXPECT_EQ(json::parseRecordShaped(std::string_view{}, nullptr, noMembers, out), json::FastRecord::unknown);
  EXPECT_FALSE(json::lineFields(std::string_view{}).parsed);
  // A large deep text keeps the bound when the parser grows.
  const std::string deepLarge = "[" + std::string(200000, ' ') + "," + nested(125) + "]";
  EXPECT_EQ(json::parseRecordIf("[0" + deepLarge.substr(1), [](const json::LineFields&) { return true; }, out),
            json::FastRecord::unknown);
}

TEST(JsonLine, FieldsDecideBeforeAnythingIsBuilt) {
  const auto f = json::lineFields(
      R"({"type":"x","type":"user","role":5,"cwd":"/a","payload":{"type":"message","role":"developer","cwd":"/p"}})");
  EXPECT_TRUE(f.parsed && f.isObject);
  EXPECT_EQ(f.type, "user");
  EXPECT_EQ(f.role, std::nullopt);
  EXPECT_EQ(f.cwd, "/a");
  EXPECT_TRUE(f.payloadIsObject);
  EXPECT_EQ(f.payloadType, "message");
  EXPECT_EQ(f.payloadRole, "developer");
  EXPECT_EQ(f.payloadCwd, "/p");
  const auto arr = json::lineFields("[1]");
  EXPECT_TRUE(arr.parsed);
  EXPECT_FALSE(arr.isObject);
  Json out = 7;
  EXPECT_EQ(json::parseRecordIf(R"({"type":"user"})", [](const json::LineFields& g) { return g.type == "assistant"; }, out),
            json::FastRecord::skipped);
  EXPECT_EQ(out, 7);
}

// Skimmed fields are those of the full read wherever parse() accepts the text, whether
// the bytes after the text may be read or not; a skim that says nothing leaves the text
// to the full read.
TEST(JsonLine, SkimmedFieldsAreThoseOfTheParse) {
  const std::vector<std::string> texts = {
      R"({"type":"x","type":"user","role":5,"cwd":"/a","payload":{"type":"message","role":"developer","cwd":"/p"}})",
      R"({"t\u0079pe":"m\u0065ssage","payload":{"type":"a"},"payload":"flat"})",
      R"({"payload":{"type":"one"},"big":123456789012345678901234567890,"payload":{"role":"r"}})",
      R"( {"msg":{"type":"message","payload":{"type":"user_message"}},"list":[{"type":"user"}]} )",
      "{\"type\":\"t\u00fcrn\",\"x\":\"\xE4\xB8\xAD\"}",
      "[{\"type\":\"user\"}]",
      "\"text\"",
      "{}",
  };
  for (const auto& text : texts) {
    const auto full = json::parse(text);
    ASSERT_TRUE(full) << text;
    std::string padded = text + std::string(64, 'x');
    for (const std::size_t readable : {text.size(), padded.size()}) {
      const auto skim = json::skimFields(std::string_view(padded).substr(0, text.size()), readable);
      ASSERT_TRUE(skim.parsed) << text;
      const auto fields = json::lineFields(text);
      if (!fields.parsed) continue;  // beyond simdjson's numbers
      EXPECT_EQ(skim.isObject, fields.isObject) << text;
      EXPECT_EQ(skim.type, fields.type) << text;
      EXPECT_EQ(skim.role, fields.role) << text;
      EXPECT_EQ(skim.cwd, fields.cwd) << text;
      EXPECT_EQ(skim.payloadIsObject, fields.payloadIsObject) << text;
      EXPECT_EQ(skim.payloadType, fields.payloadType) << text;
      EXPECT_EQ(skim.payloadRole, fields.payloadRole) << text;
      EXPECT_EQ(skim.payloadCwd, fields.payloadCwd) << text;
    }
  }
  // Bad UTF-8 anywhere, a broken escape in a field read: nothing said.
  for (const std::string& text : {std::string("{\"type\":\"user\",\"x\":\"\xC3(\"}"), std::string(R"({"type":"\x"})"), std::string()})
    EXPECT_FALSE(json::skimFields(text, text.size()).parsed) << text;
  // Structure past the fields is not checked: parse() refuses the text, and no reader
  // takes anything from it either way.
  const std::string broken = R"({"type":"token_count","x":[1,,2]})";
  EXPECT_TRUE(json::skimFields(broken, broken.size()).parsed);
  EXPECT_FALSE(json::parse(broken));
  Json out = 7;
  EXPECT_EQ(json::skimRecordIf(broken, broken.size(), [](const json::LineFields& f) { return f.type == "user"; }, out),
            json::FastRecord::skipped);
  EXPECT_EQ(out, 7);
  const std::string kept = R"({"type":"user","n":[1]})";
  EXPECT_EQ(json::skimRecordIf(kept, kept.size(), [](const json::LineFields& f) { return f.type == "user"; }, out),
            json::FastRecord::built);
  EXPECT_EQ(out, *json::parse(kept));
}

TEST(JsonLine, Utf8VerdictIsThatOfTheTextHelpers) {
  const std::vector<std::string> texts = {"", "plain", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xEF\xBF\xBE",
                                          "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                          "\xFF", std::string("a\0b", 3), std::string(100, 'a') + "\x80"};
  for (const auto& text : texts) EXPECT_EQ(json::isValidUtf8(text), platform::text::isValidUtf8(text)) << text;
}

}  // namespace json_line_test
