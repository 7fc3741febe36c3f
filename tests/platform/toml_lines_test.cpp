#include "platform/toml_lines.h"

#include <gtest/gtest.h>

namespace toml_lines_test {

using platform::toml::basicString;
using platform::toml::decodeString;

TEST(TomlLines, DecodeString) {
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
  for (const std::string& s : std::vector<std::string>{"", "a b", "q\"uote", "back\\slash", "tab\tnl\n", std::string("nul\0x\x7f", 6), "caf\u00e9"}) {
    const std::string quoted = basicString(s);
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_EQ(decodeString(quoted), s) << quoted;
  }
}

TEST(TomlLines, ScanFollowsMultiLineValues) {
  auto doc = platform::toml::scan("a = \"\"\"\n[x]\n\"\"\"\r\n[[hooks]] # c\nb = [\n 1,\n]\n");
  ASSERT_EQ(doc.lines.size(), 8u);
  EXPECT_EQ(doc.lines[1].kind, platform::toml::LineKind::continuation);
  EXPECT_TRUE(doc.lines[2].crlf);
  EXPECT_EQ(doc.lines[3].kind, platform::toml::LineKind::arrayTable);
  EXPECT_EQ(doc.lines[4].valueOffset, 3u);
  EXPECT_EQ(doc.lines[5].kind, platform::toml::LineKind::continuation);
  EXPECT_FALSE(doc.unterminated);
  EXPECT_TRUE(platform::toml::scan("a = '''\nopen").unterminated);
}

TEST(TomlLines, BrokenTableHeaders) {
  struct Case {
    const char* text;
    std::optional<std::size_t> line;
  };
  for (const Case& c : {Case{"[features\nhooks = true\n", 0}, Case{"[a]\n[b] x\n[c\n", 1}, Case{"[[a]\n", 0},
                        Case{"[]\n", 0}, Case{"[a b]\n", 0}, Case{"[ a . \"b c\" ] # ok\n[[d]]\n", std::nullopt},
                        Case{"a = [\n[1],\n]\n", std::nullopt}, Case{"a = \"\"\"\n[open\n\"\"\"\n", std::nullopt}}) {
    EXPECT_EQ(platform::toml::scan(c.text).brokenHeaderLine, c.line) << c.text;
  }
}

}  // namespace toml_lines_test
