#include "platform/json_full.h"

#include <gtest/gtest.h>

#include <limits>

namespace json_test {

namespace json = platform::json;

namespace {

struct Inner {
  std::string name;
  std::optional<int> count;
  bool operator==(const Inner&) const = default;
  static Inner fromJson(const json::Json& j) {
    return Inner{json::req<std::string>(j, "name"), json::opt<int>(j, "count")};
  }
  json::Json toJson() const {
    json::Json j = json::Json::object();
    json::put(j, "name", name);
    json::put(j, "count", count);
    return j;
  }
};

struct Outer {
  std::vector<Inner> items;
  std::optional<double> ratio;
  bool operator==(const Outer&) const = default;
  static Outer fromJson(const json::Json& j) {
    return Outer{json::req<std::vector<Inner>>(j, "items"), json::opt<double>(j, "ratio")};
  }
  json::Json toJson() const {
    json::Json j = json::Json::object();
    json::put(j, "items", items);
    json::put(j, "ratio", ratio);
    return j;
  }
};

}  // namespace

TEST(JsonRecords, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
  Outer o{{Inner{"a", std::nullopt}, Inner{"b", 2}}, std::nullopt};
  EXPECT_EQ(json::encode(o), R"({"items":[{"name":"a"},{"count":2,"name":"b"}]})");
  auto back = json::decode<Outer>(R"({"items":[{"name":"a","count":null},{"name":"b","count":2}],"ratio":null,"extra":1})");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, o);
}

TEST(JsonRecords, WrongTypeOrMissingRequiredFailsTheWholeRecord) {
  const char* bad[] = {
      R"({"items":[{"name":"a"},{"name":1}]})",      // wrong type deep in a list
      R"({"items":[{"count":1}]})",                  // missing required field
      R"({"items":[{"name":"a","count":1.5}]})",     // fraction where a whole number is expected
      R"({"items":[{"name":"a","count":"1"}]})",     // string where a number is expected
      R"({"items":{}})",                             // object where a list is expected
      R"({"ratio":1})",                              // required list missing
      R"([1,2])",                                    // not an object
      R"({"items":[]  )",                            // not JSON
  };
  for (const char* text : bad) EXPECT_FALSE(json::decode<Outer>(text).has_value()) << text;
  auto whole = json::decode<Outer>(R"({"items":[{"name":"a","count":3.0}],"ratio":2})");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->items[0].count, 3);
  EXPECT_EQ(whole->ratio, 2.0);
}

TEST(JsonRecords, IntegerRangeIsChecked) {
  EXPECT_FALSE(json::decode<Inner>(R"({"name":"a","count":3000000000})").has_value());
  EXPECT_FALSE(json::decode<Inner>(R"({"name":"a","count":-3000000000})").has_value());
}

TEST(JsonText, CompactSortsKeysAndSurvivesInvalidUtf8) {
  json::Json j = {{"b", 1}, {"a", std::string("x\xff")}};
  EXPECT_EQ(json::compact(j), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
  EXPECT_FALSE(json::parse("{").has_value());
  EXPECT_EQ(json::getString(json::Json{{"k", 1}}, "k"), std::nullopt);
  EXPECT_EQ(json::getInt(json::Json{{"k", 2.0}}, "k"), 2);
}

TEST(JsonRecords, NonFiniteOptionalRealsAreLeftOutNeverNull) {
  Outer o{{}, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(json::encode(o), R"({"items":[]})");
  o.ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::encode(o), R"({"items":[]})");
}


std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view middle = "") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + middle.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += middle;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += '}';
  return s;
}


TEST(JsonParse, NestingDeeperThanTheBoundIsRefusedBeforeAnythingIsBuilt) {
  using json_test::nested;
  using json_test::nestedObjects;
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(128), true},
      {nestedObjects(128), true},
      {nested(129), false},
      {nestedObjects(129), false},
      {nested(100'000), false},
      {nestedObjects(100'000), false},
      {nested(64, "[{\"a\":", "}]", "0"), true},  // arrays and objects count alike: 128 levels
      {nested(65, "[{\"a\":", "}]", "0"), false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"[\"" + std::string(100'000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(1'000, '{') + "\\\\\"]", true},
      {"{\"k\\\"[[[\":" + nested(127) + "}", true},
      {"{\"k\\\"[[[\":" + nested(128) + "}", false},
      // Siblings do not add up.
      {"[" + nested(127) + "," + nested(127) + "]", true},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.substr(0, 40) + "... (" + std::to_string(c.text.size()) + " bytes)";
    auto parsed = json::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << label;
    auto withError = json::parseOrError(c.text);
    EXPECT_EQ(withError.has_value(), c.accepted) << label;
    if (!c.accepted && !withError) {
      EXPECT_NE(withError.error().find("nested deeper"), std::string::npos) << label;
    }
    if (parsed) {
      // What the bound protects: copying and writing the value back.
      const json::Json copy = *parsed;
      EXPECT_EQ(json::parse(json::compact(copy)), parsed) << label;
    }
  }
  // Decoding a record goes through the same bound.
  EXPECT_FALSE(json::decode<Outer>("{\"items\":[],\"x\":" + nested(100'000) + "}").has_value());
}
}  // namespace json_test
