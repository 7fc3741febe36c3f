/*
 * Tests the TOML line tools on fixed inputs. decodeString reads one string value in any quoting
 * form, and basicString writes one that decodeString reads back. scan splits a document into
 * classified lines that join gives back byte for byte, following multi-line strings and arrays,
 * broken headers and a leading byte-order mark. unreadableBytes reports the first non-UTF-8 or NUL
 * byte, and inlineTable splits an inline table into keys and value ranges.
 */
#include "platform/toml_lines.h"

#include <gtest/gtest.h>

namespace toml_lines_test {

using platform::toml::basicString;
using platform::toml::decodeString;

TEST(TomlLines, DecodeString) {
  // Leading spaces and a trailing comment are skipped. A multi-line string drops the newline right
  // after its opening quotes and turns CRLF into LF. A backslash at a line end swallows the break
  // and the next line's leading spaces. Quotes just before the closing three belong to the value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"("plain")", "plain"},
      {R"(  "a\"b\\c" # comment)", "a\"b\\c"},
      {R"("\t\n\u00e9\U0001F600")", "\t\n\u00e9\U0001F600"},
      {R"('C:\raw\path')", "C:\\raw\\path"},
      {"\"\"\"\nline1\r\nline2\"\"\"", "line1\nline2"},
      {"\"\"\"a \\\n    b\"\"\"", "a b"},
      {"\"\"\"x\"\"\"\"\"", "x\"\""},
      {"'''\n[not a header]\n'''", "[not a header]\n"},
      {R"("unclosed)", std::nullopt},
      {"\"line\nbreak\"", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\uD800")", std::nullopt},
      {"42", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decodeString(in), out) << in;
}

TEST(TomlLines, BasicStringReadsBack) {
  // The NUL case uses the length constructor, since a plain literal would end the string at its
  // NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "a b", "q\"uote", "back\\slash", "tab\tnl\n", std::string("nul\0x\x7f", 6), "caf\u00e9"}) {
    const std::string quoted = basicString(s);
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_EQ(decodeString(quoted), s) << quoted;
  }
}

TEST(TomlLines, ScanFollowsMultiLineValues) {
  // Splitting at each newline gives eight lines, the last one empty. "[x]" lies inside the
  // multi-line string and "1," inside the array, so both are continuations, not a header or a key.
  auto doc = platform::toml::scan("a = \"\"\"\n[x]\n\"\"\"\r\n[[hooks]] # c\nb = [\n 1,\n]\n");
  ASSERT_EQ(doc.lines.size(), 8u);
  EXPECT_EQ(doc.lines[1].kind, platform::toml::LineKind::continuation);
  EXPECT_TRUE(doc.lines[2].crlf);
  EXPECT_EQ(doc.lines[3].kind, platform::toml::LineKind::arrayTable);
  // valueOffset is the byte just after the equals sign: in "b = [" the sign is at index 2, so the
  // offset is 3.
  EXPECT_EQ(doc.lines[4].valueOffset, 3u);
  EXPECT_EQ(doc.lines[5].kind, platform::toml::LineKind::continuation);
  EXPECT_FALSE(doc.unterminated);
  // A literal multi-line string still open at the end of the text marks the document unterminated.
  EXPECT_TRUE(platform::toml::scan("a = '''\nopen").unterminated);
}

TEST(TomlLines, BrokenTableHeaders) {
  struct Case {
    const char* text;
    std::optional<std::size_t> line;
  };
  // brokenHeaderLine is the first line read as a malformed header: an unclosed bracket, text after
  // it other than a comment, mismatched double brackets, an empty name or an unquoted space. Lines
  // inside an open array or multi-line string are not headers.
  for (const Case& c : {Case{"[features\nhooks = true\n", 0}, Case{"[a]\n[b] x\n[c\n", 1}, Case{"[[a]\n", 0},
                        Case{"[]\n", 0}, Case{"[a b]\n", 0}, Case{"[ a . \"b c\" ] # ok\n[[d]]\n", std::nullopt},
                        Case{"a = [\n[1],\n]\n", std::nullopt}, Case{"a = \"\"\"\n[open\n\"\"\"\n", std::nullopt}}) {
    EXPECT_EQ(platform::toml::scan(c.text).brokenHeaderLine, c.line) << c.text;
  }
}

// TOML readers skip a byte-order mark at the very start of the text, and only there: the
// first line is read after it, and the lines still give the text back with the mark first.
TEST(TomlLines, ByteOrderMarkAtTheStart) {
  using platform::toml::LineKind;
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    LineKind kind;  // of the line the mark starts, or of the line after it
    std::vector<std::string> key = {};
    std::string value = {};
    std::size_t valueOffset = 0;  // in the body, which keeps the mark
  };
  // Offsets count from the start of the text, mark included: in the first key-value case the mark
  // takes bytes 0 to 2 and "features =" ends at byte 12, so the offset is 13.
  const Case cases[] = {
      {bom + "[features]\nhooks = true\n", LineKind::table, {"features"}},
      {bom + "  [[hooks]] # c\n", LineKind::arrayTable, {"hooks"}},
      {bom + "features = { plugins = false }\n", LineKind::keyValue, {"features"}, "{ plugins = false }", 13},
      {bom + "features.plugins=false\r\n", LineKind::keyValue, {"features", "plugins"}, "false", 20},
      {bom + "\"model\" = 'o3' # c", LineKind::keyValue, {"model"}, "'o3'", 12},
      {bom + "# comment\n", LineKind::comment, {}},
      {bom, LineKind::blank, {}},
      {bom + "\r\n", LineKind::blank, {}},
      // Anywhere else U+FEFF is a character, which no key or header starts with.
      {bom + bom + "[features]\n", LineKind::other, {}},
      {" " + bom + "[features]\n", LineKind::other, {}},
      {"a = 1\n" + bom + "[features]\n", LineKind::other, {}},
  };
  for (const auto& c : cases) {
    const auto doc = platform::toml::scan(c.text);
    // Only the case that begins with "a = 1" puts the mark on its second line, so that line is the
    // one checked.
    const auto& line = doc.lines[c.text.starts_with("a = 1") ? 1 : 0];
    EXPECT_EQ(line.kind, c.kind) << c.text;
    EXPECT_EQ(line.key, c.key) << c.text;
    EXPECT_EQ(line.value, c.value) << c.text;
    EXPECT_EQ(line.valueOffset, c.valueOffset) << c.text;
    EXPECT_EQ(platform::toml::join(doc.lines), c.text);
    EXPECT_FALSE(doc.brokenHeaderLine) << c.text;
  }
  // A header after the mark is read as a header, broken ones too; the mark takes no line.
  EXPECT_EQ(platform::toml::scan(bom + "[features\nhooks = true\n").brokenHeaderLine, 0u);
  EXPECT_EQ(platform::toml::scan(bom + "a = 1\n[b] c\n").brokenHeaderLine, 1u);
  EXPECT_EQ(platform::toml::scan(bom + "a = \"open\nb = 1\n").unclosedLine, 0u);
}

TEST(TomlLines, UnreadableBytes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"name = \"café 模型 😀\"\n", std::nullopt},
      {"a = 1\nname = \"caf\xe9\"\n", "is not UTF-8 text: invalid byte at line 2, column 12 (byte 17)"},
      {"é = \"\xc3\"", "is not UTF-8 text: invalid byte at line 1, column 6 (byte 6)"},
      {"surrogate = \"\xed\xa0\x80\"", "is not UTF-8 text: invalid byte at line 1, column 14 (byte 13)"},
      {std::string("é\n\n# ") + '\0' + "\xff", "holds a NUL byte at line 3, column 3 (byte 6)"},
      // A byte-order mark takes a column, as Codex counts it in its own messages.
      {"\xEF\xBB\xBFmodel = \"o\xff\"", "is not UTF-8 text: invalid byte at line 1, column 12 (byte 13)"},
  };
  for (const auto& [in, why] : cases) EXPECT_EQ(platform::toml::unreadableBytes(in), why) << in;
}

TEST(TomlLines, InlineTableMembers) {
  using Members = std::vector<std::pair<std::string, std::string>>;  // dotted key, value text
  // Accepted: a trailing comma, values with spaces, brackets inside strings, and a table spanning
  // lines with comments. Refused: a missing or lone comma, an empty value, an unclosed table or
  // string, an array, and arrays nested a hundred deep.
  const std::pair<std::string, std::optional<Members>> cases[] = {
      {"{}", Members{}},
      {"  { a = 1 } # c", Members{{"a", "1"}}},
      {"{ a.\"b c\" = 'x', d = { e = [1, \"]\"] }, f = 1979-05-27 07:32:00 , }",
       Members{{"a.b c", "'x'"}, {"d", "{ e = [1, \"]\"] }"}, {"f", "1979-05-27 07:32:00"}}},
      {"{\n  a = \"\"\"}\n\"\"\", # one\n  b = [\n 1, # two\n ],\n}",
       Members{{"a", "\"\"\"}\n\"\"\""}, {"b", "[\n 1, # two\n ]"}}},
      {"{ a = 1 b = 2 }", std::nullopt},
      {"{ , }", std::nullopt},
      {"{ a = }", std::nullopt},
      {"{ a = 1", std::nullopt},
      {"{ a = \"open }", std::nullopt},
      {"[1]", std::nullopt},
      {"{ a = " + std::string(100, '[') + std::string(100, ']') + " }", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto table = platform::toml::inlineTable(in);
    ASSERT_EQ(table.has_value(), want.has_value()) << in;
    if (!table) continue;
    Members got;
    for (const auto& m : table->members) {
      std::string key;
      // Key parts come back unquoted ("b c" was quoted in the input), so they are joined with dots
      // only for comparison.
      for (const auto& part : m.key) key += (key.empty() ? "" : ".") + part;
      got.emplace_back(key, in.substr(m.valueBegin, m.valueEnd - m.valueBegin));
    }
    EXPECT_EQ(got, *want) << in;
    EXPECT_EQ(in[table->close], '}') << in;
    EXPECT_EQ(in.find_last_of('}'), table->close) << in;
  }
}

}  // namespace toml_lines_test
