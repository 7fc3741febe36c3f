#include "core/history/transcript_find.h"

#include <gtest/gtest.h>

#include <climits>

namespace flarepost {
namespace transcript_find_test {

using Hit = TranscriptFind::Hit;
using Line = TranscriptFind::Line;

TEST(TranscriptFind, Tokens) {
  EXPECT_EQ(TranscriptFind::tokens("  Foo\tbar\r\nfoo\u2028baz\u3000Foo "),
            (std::vector<std::string>{"Foo", "bar", "foo", "baz", "Foo"}));
  EXPECT_TRUE(TranscriptFind::tokens(" \n\r\n\t\u00a0").empty());
}

TEST(TranscriptFind, HitsIgnoringCaseAndDiacritics) {
  struct Case {
    const char* what;
    std::vector<std::string> turns;
    std::string query;
    std::vector<Hit> expected;
  };
  const std::string decomposed = "e\u0301cole";
  const Case cases[] = {
      {"blank query", {"abc"}, " \n ", {}},
      {"no overlap", {"aaaa"}, "aa", {{0, 0, 2}, {0, 2, 2}}},
      {"longer first at one place", {"abc"}, "ab abc", {{0, 0, 3}, {0, 0, 2}}},
      {"repeated word twice", {"foo x foo"}, "foo foo", {{0, 0, 3}, {0, 0, 3}, {0, 6, 3}, {0, 6, 3}}},
      {"plain query, precomposed text", {"une école"}, "Ecole", {{0, 4, 5}}},
      {"capitals", {"ÉCOLE"}, "ecole", {{0, 0, 5}}},
      {"decomposed text is longer", {decomposed}, "ecole", {{0, 0, 6}}},
      {"decomposed query, precomposed text", {"école"}, decomposed, {{0, 0, 5}}},
      {"accent right after the match is part of it", {"cafe\u0301 cafe"}, "CAFE", {{0, 0, 5}, {0, 6, 4}}},
      {"emoji counts two units", {"\U0001F600 ok \U0001F600ok"}, "OK", {{0, 3, 2}, {0, 8, 2}}},
      {"sharp s folds to ss", {"Straße"}, "STRASSE", {{0, 0, 6}}},
      {"no match inside half a folding", {"ß"}, "s", {}},
      {"no match on one jamo of a syllable", {"\uAC01"}, "\uAC00", {}},
      {"empty turn skipped, index kept", {"", "x"}, "x", {{1, 0, 1}}},
      {"turns, then words in order", {"b a", "a"}, "a b", {{0, 0, 1}, {0, 2, 1}, {1, 0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(TranscriptFind::hits(c.turns, c.query), c.expected) << c.what;
  EXPECT_EQ((Hit{2, 5, 3}.nsRange()), std::make_pair(5, 3));
}

TEST(TranscriptFind, Step) {
  struct Case {
    std::optional<int> current;
    int count;
    int delta;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {std::nullopt, 5, -1, 4}, {std::nullopt, 5, 1, 0}, {4, 5, 1, 0},        {0, 5, -1, 4},
      {2, 5, 7, 4},             {2, 5, -13, 4},          {1, 0, 1, std::nullopt}, {std::nullopt, -2, 1, std::nullopt},
      {INT_MAX, 7, INT_MAX, (2LL * INT_MAX) % 7},      {INT_MIN + 1, 3, INT_MIN, ((((long long)INT_MIN + 1 + INT_MIN) % 3) + 3) % 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TranscriptFind::step(c.current, c.count, c.delta), c.expected)
        << c.current.value_or(-99) << " " << c.count << " " << c.delta;
}

TEST(TranscriptFind, LinesLineStartAndAnchors) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<Line> expected;
  };
  const Case cases[] = {
      {"empty", "", {{0, ""}}},
      {"LF", "abc\ndefg", {{0, "abc"}, {4, "defg"}}},
      {"CR", "a\rb", {{0, "a"}, {2, "b"}}},
      {"CR LF is one terminator", "a\r\nb", {{0, "a"}, {3, "b"}}},
      {"U+2028 and U+0085", "é\u2028b\u0085c\u2029", {{0, "é"}, {2, "b"}, {4, "c"}}},
      {"final terminator opens no line", "a\n", {{0, "a"}}},
      {"empty line between", "a\n\nb", {{0, "a"}, {2, ""}, {3, "b"}}},
      {"only a terminator", "\r\n", {{0, ""}}},
      {"emoji counts two units", "\U0001F600\nx", {{0, "\U0001F600"}, {3, "x"}}},
      {"CR then LF apart", "a\r\r\nb", {{0, "a"}, {2, ""}, {4, "b"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(TranscriptFind::lines(c.text), c.expected) << c.what;

  const std::string text = "abc\ndefg";
  EXPECT_EQ(TranscriptFind::lineStart(6, text), 4);
  EXPECT_EQ(TranscriptFind::lineStart(-3, text), 0);
  EXPECT_EQ(TranscriptFind::lineStart(100, text), 4);
  EXPECT_EQ(TranscriptFind::lineStart(3, text), 0);
  EXPECT_EQ(TranscriptFind::lineStart(4, text), 4);
  EXPECT_EQ(TranscriptFind::lineStart(5, ""), 0);
  EXPECT_EQ(TranscriptFind::anchorId(3, 120), "find-3-120");
}

}  // namespace transcript_find_test
}  // namespace flarepost
