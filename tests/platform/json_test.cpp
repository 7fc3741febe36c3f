/*
 * Tests the JSON layer from end to end. Records with fromJson and toJson are read and written
 * through req, opt, put, encode and decode. parse and parseOrError enforce a nesting bound of 128
 * levels, and parseMembers keeps only named keys. NUL bytes and empty views with no storage are
 * refused, lossyNumber names numbers too wide for 64 bits, and streamed output from write and
 * writePrefix is checked against compact and pretty. Inner nested in Outer serves the record
 * tests, while nested, nestedObjects and sameValue build inputs and compare results for the parse
 * tests.
 */
#include "platform/json_full.h"
#include "platform/json_line.h"
#include "platform/json_numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json_test {

namespace json = platform::json;

namespace {

// A record with one required and one optional member: req fails the decode when name is missing or
// not a string, while opt turns an absent or null count into nullopt.
struct Inner {
  std::string name;
  std::optional<int> count;
  bool operator==(const Inner&) const = default;
  static Inner fromJson(const json::Json& j) {
    return Inner{json::req<std::string>(j, "name"), json::opt<int>(j, "count")};
  }
  json::Json toJson() const {
    json::Json j = json::Json::object();
    // An empty optional passed to put writes no member at all, so Inner{"a", nullopt} encodes as
    // {"name":"a"}.
    json::put(j, "name", name);
    json::put(j, "count", count);
    return j;
  }
};

// Holds a list of Inner, so a wrong type inside any item fails the whole Outer decode; ratio is
// optional, and a non-finite ratio is left out when encoding.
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
  // The expected text shows keys in sorted order (count before name), with the absent count and
  // ratio omitted rather than written as null.
  EXPECT_EQ(json::encode(o), R"({"items":[{"name":"a"},{"count":2,"name":"b"}]})");
  // An explicit null for count or ratio decodes the same as an absent member, and the unknown
  // member extra is ignored.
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
  // A whole-valued real such as 3.0 is accepted for the int count, and the integer 2 is accepted
  // for the double ratio.
  auto whole = json::decode<Outer>(R"({"items":[{"name":"a","count":3.0}],"ratio":2})");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->items[0].count, 3);
  EXPECT_EQ(whole->ratio, 2.0);
}

TEST(JsonRecords, IntegerRangeIsChecked) {
  // 3000000000 lies outside the range of int, so the decode is refused instead of wrapping; the
  // negative case checks the lower end.
  EXPECT_FALSE(json::decode<Inner>(R"({"name":"a","count":3000000000})").has_value());
  EXPECT_FALSE(json::decode<Inner>(R"({"name":"a","count":-3000000000})").has_value());
}

TEST(JsonText, CompactSortsKeysAndSurvivesInvalidUtf8) {
  json::Json j = {{"b", 1}, {"a", std::string("x\xff")}};
  // The stray 0xFF byte comes out as U+FFFD, encoded EF BF BD, and the keys are written sorted, a
  // before b.
  EXPECT_EQ(json::compact(j), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
  EXPECT_FALSE(json::parse("{").has_value());
  // getString gives nothing when the member is a number, while getInt accepts the whole-valued
  // real 2.0.
  EXPECT_EQ(json::getString(json::Json{{"k", 1}}, "k"), std::nullopt);
  EXPECT_EQ(json::getInt(json::Json{{"k", 2.0}}, "k"), 2);
}

TEST(JsonRecords, NonFiniteOptionalRealsAreLeftOutNeverNull) {
  // Both NaN and infinity are dropped from the output instead of becoming null, since JSON has no
  // spelling for them.
  Outer o{{}, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(json::encode(o), R"({"items":[]})");
  o.ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::encode(o), R"({"items":[]})");
}


// Writes depth copies of open, then middle, then depth copies of close. For example, nested(2,
// "[{\"a\":", "}]", "0") gives [{"a":[{"a":0}]}], four levels deep. The reserve call matches the
// final length exactly.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view middle = "") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + middle.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += middle;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Wraps the number 1 in depth one-member objects; depth 2 gives {"k":{"k":1}}.
std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += '}';
  return s;
}



// Same value, and the same kind of number at every place (equality ignores signedness).
bool sameValue(const json::Json& a, const json::Json& b) {
  // Comparing type() first catches a signed against an unsigned integer. Objects are then matched
  // key by key in any order, and arrays position by position.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameValue(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  // Compares the sign bits because -0.0 and 0.0 are equal under ==, but parse keeps them apart.
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

TEST(JsonParseMembers, AgreesWithParseKeepingOnlyTheNamedMembers) {
  const std::string_view keys[] = {"a", "b", "\xC3\xA9"};
  const std::string big(1 << 20, 'x');
  const std::string cases[] = {
      "{\"a\":1,\"b\":\"two\",\"c\":[1,2,3]}",
      "{\"a\":1,\"a\":\"later wins\"}",
      "{\"\\u0061\":\"escaped key\",\"\\u00e9\":true}",
      "{}",
      "{\"c\":1}",  // members, none of them kept
      " \t\n{\"a\":null} \n",
      // Numbers: kinds as parse() gives them, and those simdjson refuses.
      "{\"a\":0,\"b\":-0}",
      "{\"a\":-0.0,\"b\":-1e-400}",
      "{\"a\":[1,-2,3.5,1.5E3,1e-400,9223372036854775807,9223372036854775808]}",
      "{\"a\":18446744073709551615,\"b\":-9223372036854775808}",
      "{\"a\":18446744073709551616}",
      "{\"a\":-9223372036854775809,\"b\":123456789012345678901234567890}",
      "{\"a\":1e400}",
      "{\"c\":1e400,\"a\":1}",
      // Strings.
      "{\"a\":\"\\ud83d\\ude00 \\u0000 \\/ \\\" \\\\ \\n\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\"}",
      "{\"a\":\"\\ud800\\u0041\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xFF\"}",
      "{\"c\":\"\xC3\"}",
      "{\"a\":\"caf\xC3\xA9 \xE4\xB8\xAD\"}",
      "{\"a\":\"" + big + "\",\"c\":\"" + big + "\"}",
      // Broken text, also inside members that are not kept.
      "{\"c\":[1,],\"a\":1}",
      "{\"c\":tru,\"a\":1}",
      "{\"a\":1} x",
      "{\"a\":1",
      "",
      "   ",
      // Not objects: whole.
      "[1,{\"a\":2}]",
      "\"text\"",
      "12",
      "-0",
      "null",
      // Nesting at and past the bound, kept or not.
      "{\"a\":" + nested(127) + "}",
      "{\"a\":" + nested(128) + "}",
      "{\"c\":" + nested(127) + "}",
      "{\"c\":" + nested(128) + "}",
      nested(128),
      nested(129),
      "{\"a\":" + nestedObjects(127) + "}",
      "{\"a\":" + nestedObjects(128) + "}",
  };
  for (const auto& text : cases) {
    // The label is cut to 60 bytes because one case holds two 1 MiB strings.
    const std::string label = text.substr(0, 60) + " (" + std::to_string(text.size()) + " bytes)";
    std::optional<json::Json> expected = json::parse(text);
    bool expectedHad = false;
    // The expected value is parse() cut down to the three keys. expectedHad is true when the
    // object had any member, kept or not, so {"c":1} expects had true with nothing kept. Failed
    // parses and non-objects stay as parse() gives them, so parseMembers must return non-objects
    // whole.
    if (expected && expected->is_object()) {
      expectedHad = !expected->empty();
      json::Json kept = json::Json::object();
      for (auto key : keys) {
        if (auto it = expected->find(key); it != expected->end()) kept[std::string(key)] = *it;
      }
      expected = kept;
    }
    // had starts true so the check proves that parseMembers writes false for empty objects,
    // non-objects and refused texts.
    bool had = true;
    auto got = json::parseMembers(text, keys, &had);
    ASSERT_EQ(got.has_value(), expected.has_value()) << label;
    EXPECT_EQ(had, expectedHad) << label;
    if (got) {
      EXPECT_TRUE(sameValue(*got, *expected)) << label << "\n" << got->dump() << "\n" << expected->dump();
    }
  }
  // A parser that read large text before still reads small text.
  EXPECT_EQ(json::parseMembers("{\"b\":2}", keys), json::parse("{\"b\":2}"));
}

TEST(JsonParse, NestingDeeperThanTheBoundIsRefusedBeforeAnythingIsBuilt) {
  using json_test::nested;
  using json_test::nestedObjects;
  struct Case {
    std::string text;
    bool accepted;
  };
  // Each repetition of "[{\"a\":" opens an array and an object, so 64 repetitions make exactly 128
  // levels and 65 make 130.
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
    // A text refused for depth must say so, with "nested deeper" somewhere in its message.
    if (!c.accepted && !withError) {
      EXPECT_NE(withError.error().find("nested deeper"), std::string::npos) << label;
    }
    if (parsed) {
      // What the bound protects: copying and writing the value back.
      const json::Json copy = *parsed;
      // Copying the deepest accepted values and writing them back through compact must also work
      // and round-trip.
      EXPECT_EQ(json::parse(json::compact(copy)), parsed) << label;
    }
  }
  // Decoding a record goes through the same bound.
  EXPECT_FALSE(json::decode<Outer>("{\"items\":[],\"x\":" + nested(100'000) + "}").has_value());
}

TEST(JsonParse, ANulByteIsNeverJson) {
  using namespace std::string_literals;
  const std::string_view keys[] = {"workspacePath"};
  // The first text is a valid object followed by a NUL and more bytes, so a reader that stopped at
  // the NUL would accept it; every reader must refuse all five texts.
  for (const std::string& text : {R"({"workspacePath":"/a","prompt":"x"})"s + '\0' + "this is not JSON",
                                 R"({"a":1})"s + '\0', R"({"a":"x)"s + '\0' + R"(y"})", "\0"s, "[1,\0 2]"s}) {
    // Dumping the text as a JSON string escapes the NUL so the label can be printed.
    const std::string label = json::Json(text).dump();
    EXPECT_FALSE(json::parse(text)) << label;
    EXPECT_FALSE(json::parseOrError(text)) << label;
    EXPECT_FALSE(json::parseFast(text)) << label;
    EXPECT_FALSE(json::parseMembers(text, keys)) << label;
    EXPECT_FALSE(json::lineFields(text).parsed) << label;
    EXPECT_FALSE(json::decode<Outer>(text)) << label;
  }
  // Written as an escape it is an ordinary character.
  EXPECT_EQ(json::parse(R"(["a\u0000b"])"), json::Json({std::string("a\0b", 3)}));
}

TEST(JsonParse, AnEmptyViewWithoutBytesIsNoJson) {
  const std::string_view none;
  // A default string_view has a null data pointer; the assertion makes sure that case is the one
  // being tested.
  ASSERT_EQ(none.data(), nullptr);
  const std::string_view keys[] = {"a"};
  EXPECT_FALSE(json::parse(none));
  EXPECT_FALSE(json::parseFast(none));
  EXPECT_FALSE(json::parseMembers(none, keys));
  EXPECT_FALSE(json::lineFields(none).parsed);
  json::Json out;
  EXPECT_EQ(json::parseRecordIf(none, [](const json::LineFields&) { return true; }, out), json::FastRecord::unknown);
}

TEST(JsonParse, LossyNumbersAreNamed) {
  // nullopt means every number fits in 64 bits; the range runs from -9223372036854775808 up to
  // 18446744073709551615, and a wide number inside a string does not count.
  EXPECT_EQ(json::lossyNumber(R"({"a":[1,-2,1.5e300,18446744073709551615,-9223372036854775808]})"), std::nullopt);
  EXPECT_EQ(json::lossyNumber(R"({"a":"123456789012345678901234567890"})"), std::nullopt);
  EXPECT_EQ(json::lossyNumber(R"({"a":[1,123456789012345678901234567890]})"),
            "the integer 123456789012345678901234567890 does not fit in 64 bits");
}

TEST(JsonWrite, PiecesAndPrefixesAreThoseOfTheWholeText) {
  json::Json mixed = {{"b", {1, -2, 3.25, 1e300, true, nullptr}},
                      {"a", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \x01 \"q\" \\"},
                      {"bad", "\xFF\xC3 x \xE4\xB8"},
                      {"e", json::Json::object()},
                      {"f", json::Json::array()}};
  json::Json big = {{"text", std::string(100'000, 'x') + "\xE4\xB8\xAD"}, {"more", mixed}};
  // The values cover multibyte and invalid text, a 100,000-byte string, and scalars, including the
  // null a default Json holds.
  for (const json::Json& value : {mixed, big, json::Json("\xE4\xB8\xAD"), json::Json(7), json::Json()}) {
    for (bool pretty : {false, true}) {
      const std::string whole = pretty ? json::pretty(value) : json::compact(value);
      const std::string label = whole.substr(0, 40) + (pretty ? " (pretty)" : "");
      std::string pieces;
      EXPECT_TRUE(json::write(value, pretty, [&](std::string_view piece) {
        pieces += piece;
        return true;
      }));
      EXPECT_EQ(pieces, whole) << label;
      // The budgets probe zero, small cuts that may land inside a character, and one below, at and
      // above the full length.
      for (std::size_t budget : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{12}, std::size_t{13},
                                 std::size_t{14}, std::size_t{40}, std::size_t{1000}, whole.size() - 1, whole.size(),
                                 whole.size() + 1}) {
        bool all = true;
        const std::string start = json::writePrefix(value, pretty, budget, &all);
        // all reports whether the whole text fitted the budget, and the prefix must always be a
        // true start of the full text.
        EXPECT_EQ(all, whole.size() <= budget) << label << " " << budget;
        EXPECT_LE(start.size(), budget) << label;
        EXPECT_TRUE(whole.starts_with(start)) << label << " " << budget;
        // Only a character cut in two is left out.
        EXPECT_GE(start.size() + 3, std::min(budget, whole.size())) << label << " " << budget;
        // Counts trailing continuation bytes of the form 10xxxxxx. If there are any, the lead byte
        // before them must announce exactly that many plus one; for example, 0xE4 starts a
        // three-byte character with two continuations. So the prefix never ends partway through a
        // character.
        std::size_t continuation = 0;
        while (continuation < start.size() &&
               (static_cast<unsigned char>(start[start.size() - 1 - continuation]) & 0xC0) == 0x80)
          ++continuation;
        if (continuation > 0) {
          const auto lead = static_cast<unsigned char>(start[start.size() - 1 - continuation]);
          EXPECT_EQ(continuation + 1, lead >= 0xF0 ? 4u : lead >= 0xE0 ? 3u : 2u) << label << " " << budget;
        }
      }
    }
  }
  // A sink that has enough stops the writing.
  int calls = 0;
  // The sink returns false on its third call; write must then report false and stop calling it.
  EXPECT_FALSE(json::write(big, false, [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}
}  // namespace json_test
