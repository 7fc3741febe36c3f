/*
 * Tests platform::text. The library measures and slices UTF-8 by grapheme cluster, trims Unicode
 * white space, maps and compares case with full mappings, and validates and repairs UTF-8. It also
 * wraps a regular-expression engine that reports UTF-8 byte offsets and stops when a step budget
 * runs out. Grapheme functions are checked against fixed tables and against each other: prefix
 * plus suffix must rebuild the text, and byteOffsetOfGrapheme must equal the prefix size. The fast
 * path detail::isCommonOther is checked against ICU's grapheme-break property, code point by code
 * point.
 */
#include "platform/text.h"
#include "platform/text_internal.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace text_test {

using namespace platform::text;

namespace {

// Each constant is one grapheme cluster made of several code points, so its byte length,
// code-point count and cluster count all differ.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // ZWJ sequence
const std::string kThumbTone = "\U0001F44D\U0001F3FD";                                    // skin tone modifier
const std::string kJapan = "\U0001F1EF\U0001F1F5";                                        // flag
const std::string kUsa = "\U0001F1FA\U0001F1F8";
const std::string kEAcute = "e\u0301";  // combining mark
const std::string kKeycap = "1\uFE0F\u20E3";

}  // namespace

// length counts extended grapheme clusters. CR LF, a ZWJ family, a regional-indicator pair, a
// modifier sequence, a combining sequence and a keycap each count as one.
TEST(TextGraphemes, LengthCountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},  // CR LF is one character
      {kFamily, 1},
      {kFamily + kFamily, 2},
      {kJapan + kUsa, 2},
      {kThumbTone, 1},
      {kEAcute, 1},
      {"a" + kEAcute + "b", 3},
      {kKeycap, 1},
      {"中文字符", 4},
      {"日本語 " + kFamily + " ok", 8},
      {"a\xFF" "b", 3},  // an invalid byte counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(length(c.text), c.length) << c.text;
}

// cut keeps at most limit clusters with the ellipsis included, so a longer text keeps limit-1
// clusters plus the ellipsis. cutAfter keeps limit clusters and then adds the ellipsis. For abcd
// with limit 3 that gives ab… and abc…, and a text of exactly limit clusters comes back whole from
// both.
TEST(TextGraphemes, CutAndCutAfterNeverSplitACluster) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;       // limit clusters in all
    std::string cutAfter;  // limit clusters then the ellipsis
  } cases[] = {
      {"abc", 3, "abc", "abc"},
      {"abcd", 3, "ab…", "abc…"},
      {"abcd", 1, "…", "a…"},
      {kFamily + kFamily + kFamily, 2, kFamily + "…", kFamily + kFamily + "…"},
      {kJapan + kUsa + kJapan, 3, kJapan + kUsa + kJapan, kJapan + kUsa + kJapan},
      {kJapan + kUsa + kJapan, 2, kJapan + "…", kJapan + kUsa + "…"},
      {kThumbTone + kThumbTone + "x", 2, kThumbTone + "…", kThumbTone + kThumbTone + "…"},
      {kEAcute + kEAcute + kEAcute, 2, kEAcute + "…", kEAcute + kEAcute + "…"},
      {"a" + kEAcute + "b", 2, "a…", "a" + kEAcute + "…"},
      {kKeycap + kKeycap, 1, "…", kKeycap + "…"},
      {"中文字符测试", 4, "中文字…", "中文字符…"},
      {"中文", 2, "中文", "中文"},
      {"ab\r\ncd", 3, "ab…", "ab\r\n…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut(c.text, c.limit), c.cut) << c.text << " / " << c.limit;
    EXPECT_EQ(cutAfter(c.text, c.limit), c.cutAfter) << c.text << " / " << c.limit;
    // The ellipsis is one cluster, so the result of cut never exceeds the limit.
    EXPECT_LE(length(cut(c.text, c.limit)), c.limit);
  }
  // With limit 0, cut gives nothing at all, while cutAfter still gives the ellipsis alone for a
  // nonempty text.
  EXPECT_EQ(cut("abc", 0), "");
  EXPECT_EQ(cutAfter("abc", 0), "…");
  EXPECT_EQ(cut("", 0), "");
}

TEST(TextGraphemes, WindowsAndOffsets) {
  // Clusters of 1, 8, 3, 3 and 8 bytes make byte offsets and cluster indexes diverge.
  const std::string s = "a" + kThumbTone + "中" + kEAcute + kJapan;  // 5 clusters
  EXPECT_EQ(prefix(s, 2), "a" + kThumbTone);
  EXPECT_EQ(prefix(s, 99), s);
  EXPECT_EQ(suffix(s, 2), kEAcute + kJapan);
  // suffix counts clusters from the end, so 4 drops only the leading a.
  EXPECT_EQ(suffix(s, 4), kThumbTone + "中" + kEAcute + kJapan);
  EXPECT_EQ(suffix(s, 99), s);
  // The combining accent stays with its base e and is never returned on its own.
  EXPECT_EQ(suffix("x" + kEAcute, 1), kEAcute);
  EXPECT_EQ(suffix("ab\r\n", 1), "\r\n");
  EXPECT_EQ(suffix("abc", 0), "");
  // substr takes a start cluster and an optional count; a start past the end gives an empty
  // string.
  EXPECT_EQ(substr(s, 1, 2), kThumbTone + "中");
  EXPECT_EQ(substr(s, 3), kEAcute + kJapan);
  EXPECT_EQ(substr(s, 9, 2), "");

  // Bytes: a=0, thumb+tone=1..8, 中=9..11, e+U+0301=12..14, flag=15..22.
  struct Case {
    std::size_t byte;
    std::size_t index;
  } atByte[] = {{0, 0}, {1, 1}, {5, 1}, {9, 2}, {11, 2}, {12, 3}, {13, 3}, {15, 4}, {22, 4}, {23, 5}, {100, 5}};
  for (const auto& c : atByte) EXPECT_EQ(graphemeIndexAtByte(s, c.byte), c.index) << c.byte;
  // Index 5 is the end offset 23, and index 6, past the end, is clamped to the same 23.
  const std::size_t starts[] = {0, 1, 9, 12, 15, 23, 23};
  for (std::size_t i = 0; i < std::size(starts); ++i) EXPECT_EQ(byteOffsetOfGrapheme(s, i), starts[i]) << i;
}

TEST(TextGraphemes, JoinersBetweenNonAsciiCharacters) {
  // Forward and backward walks must agree where non-ASCII neighbours do or do not join.
  struct Case {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"中\u0301文", 2},                        // combining mark after CJK
      {"中" + kThumbTone + "文", 3},            // emoji and modifier after CJK
      {"中\u1100\u1161\u11A8文", 3},            // Hangul jamo L V T
      {"中\uAC00\u11A8文", 3},                  // Hangul LV syllable and T
      {"中\u0915\u093E文", 3},                  // Devanagari spacing mark
      {"中\u0600\u0661文", 3},                  // Arabic prepend
      {"中\u200D文", 2},                        // a joiner between CJK joins only to the left
      {"\U0001F600\U0001F600", 2},              // two pictographs
      {"中\r\n文\u0085字\u2028字", 7},           // line breaks among CJK
      {"中" + kJapan + kUsa + "文", 4},          // flags
      {"中\xE4\xB8文", 3},                      // a cut sequence
  };
  // For every split point n, the prefix of n clusters and the suffix of the rest must rebuild the
  // text. This only holds if the forward and backward walks find the same boundaries.
  for (const auto& c : cases) {
    EXPECT_EQ(length(c.text), c.length) << c.text;
    for (std::size_t n = 0; n <= c.length; ++n) {
      EXPECT_EQ(prefix(c.text, n) + suffix(c.text, c.length - n), c.text) << c.text << " / " << n;
      EXPECT_EQ(byteOffsetOfGrapheme(c.text, n), prefix(c.text, n).size()) << c.text << " / " << n;
    }
  }
}

TEST(TextGraphemes, CommonCjkRangesNeedNoPropertyLookup) {
  // The ranges walked without a lookup are all of class Other in the ICU data in use; the
  // tone marks and half-width sound marks beside them are not in the ranges.
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    // Scans the whole Basic Multilingual Plane. Every code point that isCommonOther accepts must
    // have break class Other, and the first failure stops the test and prints that code point in
    // hex.
    if (!platform::text::detail::isCommonOther(c)) continue;
    ASSERT_EQ(u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK), U_GCB_OTHER) << std::hex << static_cast<std::uint32_t>(c);
  }
  // These five code points lie beside the fast-path ranges but must not be accepted, since a walk
  // that skipped them would split them from their base.
  for (char32_t c : {0x302AU, 0x302FU, 0x3099U, 0xFF9EU, 0xFF9FU}) EXPECT_FALSE(platform::text::detail::isCommonOther(c));
  // Marks after characters of the ranges still join them.
  EXPECT_EQ(length("中\u302A文\u3099字\uFF9E"), 3u);
  // The last two clusters are 。 and the fullwidth ! with its enclosing mark; the acute accent
  // stays with 、.
  EXPECT_EQ(suffix("、\u0301。\uFF01\u20DD", 2), "。\uFF01\u20DD");
}

// trim removes Unicode White_Space from both ends, including U+3000, NEL, NBSP, the line and
// paragraph separators and narrow NBSP. Zero-width space, the BOM and an invalid byte are not
// white space and stay.
TEST(TextWhitespace, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"\u3000全角\u3000", "全角"},
      {"\u0085next line\u0085", "next line"},
      {"\u00A0\u2028\u2029x y\u202F", "x y"},
      {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},
      {"\uFEFFbom", "\uFEFFbom"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
  EXPECT_TRUE(isWhitespace(U'\u3000'));
  EXPECT_TRUE(isWhitespace(U'\u0085'));
  EXPECT_TRUE(isWhitespace(U'\v'));
  EXPECT_FALSE(isWhitespace(U'\u200B'));
  EXPECT_FALSE(isWhitespace(U'x'));
}

// lower and upper use full mappings, so the length can change: İ lowers to i plus a combining dot,
// ß uppers to SS, and the ﬁ ligature uppers to FI but has no lower-case form.
TEST(TextCase, FullCaseMapping) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"ABC def", "abc def", "ABC DEF"},
      {"İ", "i\u0307", "İ"},
      {"Straße", "straße", "STRASSE"},
      {"ﬁle", "ﬁle", "FILE"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},  // final sigma
      {"中文 Ünï", "中文 ünï", "中文 ÜNÏ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << c.text;
    EXPECT_EQ(upper(c.text), c.upper) << c.text;
  }
}

// Matching runs on case-folded text, but the result is a byte offset into the original haystack.
// École starts at byte 25, after eight three-byte Japanese characters and a space: 8×3+1 = 25. In
// the German case ü and ß take two bytes each, which puts STRASSE at 12.
TEST(TextCase, CaseInsensitiveSearchReturnsByteOffsets) {
  struct Case {
    std::string haystack;
    std::string needle;
    std::optional<std::size_t> at;
  } cases[] = {
      {"Hello World", "WORLD", 6},
      {"Hello World", "", 0},
      {"Hello", "hellos", std::nullopt},
      {"Grüße aus STRASSE", "straße", 12},
      {"straße", "STRASSE", 0},
      {"Maße", "s", std::nullopt},  // ß folds to "ss": half of it is no match
      {"ﬁle", "FILE", 0},
      {"ok", "\u212A", 1},  // KELVIN SIGN folds to k
      {"日本語のテキスト ÉCOLE", "école", 25},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", 0},
      {"İstanbul", "i\u0307stanbul", 0},
      {"abc", "é", std::nullopt},
      {"\xFF Über", "über", 2},
      {"中文中文", "文中", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findCaseInsensitive(c.haystack, c.needle), c.at) << c.haystack << " / " << c.needle;
    EXPECT_EQ(containsCaseInsensitive(c.haystack, c.needle), c.at.has_value());
  }
  // Full folding makes Straße equal STRASSE even though the byte lengths differ.
  EXPECT_TRUE(equalsCaseInsensitive("Straße", "STRASSE"));
  EXPECT_TRUE(equalsCaseInsensitive("ABC", "abc"));
  EXPECT_FALSE(equalsCaseInsensitive("abc", "abd"));
  EXPECT_FALSE(equalsCaseInsensitive("abc", "ab"));
}

TEST(TextBytes, LiteralHelpers) {
  // split keeps empty fields, so an empty string gives one empty field and a trailing separator
  // gives a trailing empty field.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a,", ','), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(replaceAll("aXbXXc", "X", "--"), "a--b----c");
  // replaceAll scans left to right without overlap, so in aaa the first two a become b and the
  // last a remains. An empty pattern leaves the text unchanged.
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
  EXPECT_TRUE(startsWith("中文", "中"));
  EXPECT_TRUE(endsWith("中文", "文"));
  EXPECT_TRUE(contains("abc", "b"));
}

// Only ASCII letters are folded and the needle must appear as one run, so a space in place of the
// underscore does not match. An empty needle matches anything.
TEST(TextBytes, ContainsIgnoringAsciiCase) {
  EXPECT_TRUE(containsIgnoringAsciiCase(R"({"type":"FUNCTION_CALL"})", "function_call"));
  EXPECT_TRUE(containsIgnoringAsciiCase("xxFunction_Call", "function_call"));
  EXPECT_FALSE(containsIgnoringAsciiCase("function call", "function_call"));
  EXPECT_FALSE(containsIgnoringAsciiCase("functio", "function_call"));
  EXPECT_TRUE(containsIgnoringAsciiCase("任务 Task", "task"));
  EXPECT_TRUE(containsIgnoringAsciiCase("anything", ""));
}

// An overlong form, a surrogate or an out-of-range sequence gets one U+FFFD per byte, while a
// valid but truncated start of a sequence gets a single U+FFFD.
TEST(TextUtf8, ValidationAndRepair) {
  struct Case {
    std::string text;
    bool valid;
    std::string sanitized;
  } cases[] = {
      {"", true, ""},
      {"héllo € 😀", true, "héllo € 😀"},
      {"a\xFF" "b", false, "a\uFFFDb"},
      {"\xC0\x80", false, "\uFFFD\uFFFD"},           // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE2\x82" "b", false, "a\uFFFDb"},  // truncated sequence is one replacement
      {"\xF0\x9F\x98", false, "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(sanitizeUtf8(c.text), c.sanitized) << c.text;
    // The repaired text must itself pass validation.
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.text)));
  }

  struct Prefix {
    std::string text;
    std::size_t max;
    std::string expected;
  } prefixes[] = {
      {"a€b", 1, "a"}, {"a€b", 2, "a"}, {"a€b", 3, "a"}, {"a€b", 4, "a€"},
      {"a€b", 99, "a€b"}, {"😀", 3, ""}, {"😀", 0, ""}, {"\x80\x80\x80\x80xyz", 2, "\x80\x80"},
  };
  // utf8PrefixBytes returns the longest prefix within max bytes that does not end inside a
  // character. For a€b, limits 2 and 3 stop before the three-byte euro sign and 4 takes it. Stray
  // continuation bytes are cut one byte at a time.
  for (const auto& p : prefixes) EXPECT_EQ(utf8PrefixBytes(p.text, p.max), p.expected) << p.text << " / " << p.max;
}

TEST(TextRegex, GroupsAndOptionalGroups) {
  // Offsets are in bytes: "mail: " is 6 bytes and 张三 is 6 more, so after the space bob starts at
  // byte 13 and the 15-byte match ends at 28.
  const Regex r = Regex::fixed(R"((\w+)@(\w+)\.com)");
  EXPECT_EQ(r.groupCount(), 2u);
  const std::string text = "mail: 张三 bob@example.com!";
  auto m = r.first(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "bob@example.com");
  EXPECT_EQ(m->str(1), "bob");
  EXPECT_EQ(m->str(2), "example");
  EXPECT_EQ(m->begin(), 13u);
  EXPECT_EQ(m->end(), 28u);

  // Index 0 is the whole match, so three groups give four entries. An optional group that did not
  // take part reads as empty and reports unmatched, as does an index past the last group.
  const Regex optional = Regex::fixed("(a)?(b)(c)?");
  auto o = optional.first("xb");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->groups.size(), 4u);
  EXPECT_FALSE(o->matched(1));
  EXPECT_EQ(o->str(1), "");
  EXPECT_TRUE(o->matched(2));
  EXPECT_EQ(o->groups[2]->begin, 1u);
  EXPECT_FALSE(o->matched(3));
  EXPECT_FALSE(o->matched(9));
}

TEST(TextRegex, OffsetsAreUtf8BytesAfterMultiByteText) {
  // In clusters, 日, 本 and 1 put 1 at index 2. The space, 😀 and 2 put 22 at 5, é follows at 8 so
  // 333 starts at 9, and the family emoji is one cluster at 13, so 4 is at 14.
  const std::string text = "日本1 😀22 é333 " + kFamily + "4";
  const auto matches = Regex::fixed(R"(\d+)").all(text);
  ASSERT_EQ(matches.size(), 4u);
  struct Expect {
    std::string str;
    std::size_t grapheme;
  } expected[] = {{"1", 2}, {"22", 5}, {"333", 9}, {"4", 14}};
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto& m = matches[i];
    EXPECT_EQ(m.str(), expected[i].str);
    EXPECT_EQ(text.substr(m.begin(), m.end() - m.begin()), expected[i].str);
    EXPECT_EQ(graphemeIndexAtByte(text, m.begin()), expected[i].grapheme) << i;
  }
  // Invalid bytes before a match count with their own width.
  auto bad = Regex::fixed("ab").first("\xFF\xFE\xE2\x82 ab");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->begin(), 5u);
  // Searching on from a byte offset, also from inside a character.
  const Regex digit = Regex::fixed(R"(\d)");
  // first searches from a byte offset. Starting inside é, at byte 1, still finds the digit at byte
  // 2, and starting at or past the end finds nothing.
  EXPECT_EQ(digit.first("a1b2", 2)->begin(), 3u);
  EXPECT_EQ(digit.first("é1", 1)->begin(), 2u);
  EXPECT_FALSE(digit.first("a1", 2));
  EXPECT_FALSE(digit.first("a1", 3));
  // Empty matches advance instead of looping.
  EXPECT_EQ(Regex::fixed("x*").all("ab").size(), 3u);
}

// A prepared subject gives exactly what the plain text gives, to every pattern.
TEST(TextRegex, PreparedSubjectAgreesWithThePlainText) {
  // The invalid byte and the multi-byte clusters make any offset mapping inside the prepared
  // subject show up in the comparison.
  const std::string text = "日本1 😀22 é333 \xFF " + kFamily + "4 ab";
  // Every result on the RegexSubject must equal the result on the raw string, including start
  // offsets inside a character, at the end and one past it.
  const RegexSubject subject(text);
  EXPECT_EQ(subject.text(), text);
  for (const char* p : {R"(\d+)", "ab", "(?i)É", "x*", "zzz"}) {
    const Regex r = Regex::fixed(p);
    EXPECT_EQ(r.search(subject), r.search(text)) << p;
    auto a = r.all(subject);
    auto b = r.all(text);
    ASSERT_EQ(a.size(), b.size()) << p;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].begin(), b[i].begin()) << p;
      EXPECT_EQ(a[i].str(), b[i].str()) << p;
    }
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}, text.size(), text.size() + 1}) {
      auto x = r.first(subject, from);
      auto y = r.first(text, from);
      ASSERT_EQ(x.has_value(), y.has_value()) << p << " from " << from;
      if (x) {
        EXPECT_EQ(x->begin(), y->begin()) << p << " from " << from;
      }
    }
  }
}

// The inline (?m), (?i) and (?s) options must act like the kMultiline, kCaseInsensitive and
// kDotAll flags, and case-insensitive matching must cover the accented É.
TEST(TextRegex, FlagsInlineAndExplicit) {
  struct Case {
    std::string pattern;
    unsigned flags;
    std::string text;
    bool found;
  } cases[] = {
      {"^b$", Regex::kNone, "a\nb\nc", false},
      {"(?m)^b$", Regex::kNone, "a\nb\nc", true},
      {"^b$", Regex::kMultiline, "a\nb\nc", true},
      {"émile", Regex::kNone, "ÉMILE", false},
      {"(?i)émile", Regex::kNone, "ÉMILE", true},
      {"émile", Regex::kCaseInsensitive, "ÉMILE", true},
      {"a.b", Regex::kNone, "a\nb", false},
      {"(?s)a.b", Regex::kNone, "a\nb", true},
      {"a.b", Regex::kDotAll, "a\nb", true},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern, c.flags);
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(r->search(c.text), c.found) << c.pattern << " on " << c.text;
  }
  // fullMatch needs the pattern to cover the whole text, so a trailing a fails.
  EXPECT_TRUE(Regex::fixed(R"(\d+)").fullMatch("123"));
  EXPECT_FALSE(Regex::fixed(R"(\d+)").fullMatch("123a"));
}

TEST(TextRegex, Replace) {
  const Regex r = Regex::fixed(R"((\w+)=(\d+))");
  // $n inserts group n, and every match is replaced, including the multi-byte key 日本.
  EXPECT_EQ(r.replace("a=1, 日本=2", "$2:$1"), "1:a, 2:日本");
  EXPECT_EQ(r.replace("nothing here", "$1"), "nothing here");
  EXPECT_EQ(r.replace("a=1", "$9"), "a=1");  // unknown group: left alone
  EXPECT_EQ(Regex::fixed("😀").replace("a😀b😀", "-"), "a-b-");
}

// (a+)+$ backtracks exponentially on a run of a followed by b. With a 50 ms limit each call must
// return its no-match result (false, empty, or the text unchanged), and all five calls together
// must finish within 5 s.
TEST(TextRegex, HostileInputRunsOutOfTimeQuickly) {
  Regex r = Regex::fixed("(a+)+$");
  r.setTimeLimit(std::chrono::milliseconds(50));
  const std::string hostile = std::string(64, 'a') + "b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(r.search(hostile));
  EXPECT_FALSE(r.first(hostile));
  EXPECT_TRUE(r.all(hostile).empty());
  EXPECT_EQ(r.replace(hostile, "x"), hostile);
  EXPECT_FALSE(r.fullMatch(hostile));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The same pattern still matches friendly text.
  EXPECT_TRUE(r.search("aaaa"));
  // The default limit also stops it, on a prepared subject too.
  EXPECT_FALSE(Regex::fixed("(a+)+$").search(hostile));
  const RegexSubject prepared(hostile);
  // r still carries its 50 ms limit, so the prepared subject must stop just as the plain text
  // does.
  EXPECT_FALSE(r.search(prepared));
  EXPECT_TRUE(r.all(prepared).empty());
}

// The limit counts the engine's steps, never time: a search that needs few steps finds its
// match however long the text takes to read, and a call cut off by its budget stops at
// the same point every time.
TEST(TextRegex, TheLimitCountsEngineStepsNotTime) {
  Regex needle = Regex::fixed("needle");
  needle.setTimeLimit(std::chrono::milliseconds(1));
  // 16 << 20 is 16 MiB, so the needle begins at byte 16777216.
  const std::string hay = std::string(16 << 20, 'a') + "needle";
  EXPECT_TRUE(needle.search(hay));
  ASSERT_TRUE(needle.first(hay));
  EXPECT_EQ(needle.first(hay)->begin(), std::size_t{16 << 20});
  EXPECT_EQ(needle.all(hay).size(), 1u);

  // Every match costs steps; the budget is the whole call's, not each find's.
  Regex costly = Regex::fixed("(?:a|ab)+c");
  costly.setTimeLimit(std::chrono::milliseconds(20));
  std::string segments;
  for (int i = 0; i < 400; ++i) segments += std::string(4000, 'a') + "c\n";
  // The 20 ms budget must stop all partway, after some of the 400 segments but not all.
  const std::size_t cut = costly.all(segments).size();
  EXPECT_GT(cut, 0u);
  EXPECT_LT(cut, 400u);
  const RegexSubject prepared(segments);
  // Three rounds, on the raw text and on the prepared subject, must all stop at the same count, so
  // preparing the subject does not change the steps counted.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(costly.all(segments).size(), cut);
    EXPECT_EQ(costly.all(prepared).size(), cut);
  }
  costly.setTimeLimit(std::chrono::seconds(60));
  // With a 60 s budget all 400 segments match.
  EXPECT_EQ(costly.all(segments).size(), 400u);
}

TEST(TextRegex, InvalidPatternsDoNotCompile) {
  // The patterns are an unclosed group, an unclosed class, reversed repeat bounds, an unfinished
  // named group, a trailing backslash, a quantifier with nothing before it and an unknown inline
  // option.
  for (const char* bad : {"(", "[a-", "a{2,1}", "(?<name", "\\", "*a", "(?z)"})
    EXPECT_FALSE(Regex::compile(bad)) << bad;
  // Named groups and \p{Han} property classes must compile.
  EXPECT_TRUE(Regex::compile(R"((?<name>\p{Han}+))"));
}

TEST(TextRegexDeathTest, FixedAbortsOnABadPattern) {
  // fixed ends the process with this message on a bad pattern instead of returning an error.
  EXPECT_DEATH(Regex::fixed("(unclosed"), "invalid built-in regular expression");
}

TEST(TextRegex, OneRegexSharedByThreads) {
  const Regex r = Regex::fixed(R"(([\p{Han}]+)(\d+))");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "日本" + std::to_string(i) + " x ";
  // There are four threads, and each adds only to its own slot, so the counters need no locking.
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t)
    threads.emplace_back([&, t] {
      Regex copy = r;  // copies share the compiled pattern
      // Each round matches once through the copy and once through the shared original. 200 matches
      // per pass, two passes per round and 20 rounds give 8000 per thread.
      for (int round = 0; round < 20; ++round) counts[t] += copy.all(text).size() + r.all(text).size();
    });
  for (auto& th : threads) th.join();
  for (std::size_t c : counts) EXPECT_EQ(c, 200u * 2 * 20);
}

}  // namespace text_test

namespace platform::text {
namespace text_test {

TEST(TextLettersAndDigits, LowerCasesAndDropsEverythingElse) {
  // Letters and digits of any script are kept and lower-cased; underscores, hyphens, dots, spaces
  // and the em dash are dropped.
  EXPECT_EQ(lowerLettersAndDigits("Exit_Plan-Mode"), "exitplanmode");
  EXPECT_EQ(lowerLettersAndDigits("request.user input 2"), "requestuserinput2");
  EXPECT_EQ(lowerLettersAndDigits("exit\u2014plan mode"), "exitplanmode");
  EXPECT_EQ(lowerLettersAndDigits("exitéplanmode"), "exitéplanmode");
  EXPECT_EQ(lowerLettersAndDigits("计划Mode"), "计划mode");
  EXPECT_EQ(lowerLettersAndDigits(""), "");
}

// The 80-byte texts below cross the 32-byte block boundaries at 32 and 64, so every position
// relative to a block is tried.
TEST(TextLettersAndDigits, Utf8CheckAroundTheAsciiFastPath) {
  // An ASCII run, a three-byte character and more ASCII must pass as valid.
  EXPECT_TRUE(isValidUtf8("abcdefgh\xe4\xb8\xad" "12345678"));
  EXPECT_FALSE(isValidUtf8("abcdefghijklmnop\xff"));
  EXPECT_FALSE(isValidUtf8("abc\x80" "defghijklmnop"));
  // The text ends two bytes into a three-byte sequence.
  EXPECT_FALSE(isValidUtf8("abcdefg\xe4\xb8"));
  EXPECT_TRUE(isValidUtf8(std::string(64, 'a')));
  // A stray byte, a cut character and a whole one at every place of a text longer than
  // two 32-byte blocks.
  for (std::size_t at = 0; at < 80; ++at) {
    // cut.substr(0, at + 2) ends right after the two-byte truncated sequence, so it must be
    // invalid wherever it lies, while the complete three-byte character is valid at every
    // position.
    std::string stray(80, 'a'), cut(80, 'a'), whole(80, 'a');
    stray[at] = '\x80';
    cut.replace(at, 1, "\xe4\xb8");
    whole.replace(at, 1, "\xe4\xb8\xad");
    EXPECT_FALSE(isValidUtf8(stray)) << at;
    EXPECT_FALSE(isValidUtf8(cut.substr(0, at + 2))) << at;
    EXPECT_TRUE(isValidUtf8(whole)) << at;
  }
}

}  // namespace text_test
}  // namespace platform::text
