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

}  // namespace json_test
