/*
 * Tests platform::shell::quote two ways: against exact expected strings, and by having /bin/sh
 * print each quoted word back. The second check shows what the shell really parsed, so quoting of
 * metacharacters, quotes, whitespace and non-ASCII text is judged by its effect, not its spelling.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace shell_test {

namespace {

// What /bin/sh makes of the quoted word.
std::string shellReadBack(const std::string& quoted) {
  // printf '%s' prints its argument verbatim, unlike echo, which may treat a leading -n or
  // backslashes specially.
  std::string command = "printf '%s' " + quoted;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  std::array<char, 256> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

TEST(ShellQuote, PlainWordsStayAndOthersAreSingleQuoted) {
  EXPECT_EQ(platform::shell::quote("/Users/me/app-1.2_x@y%z+w=v,u:t"), "/Users/me/app-1.2_x@y%z+w=v,u:t");
  EXPECT_EQ(platform::shell::quote("my app"), "'my app'");
  // An embedded quote closes the quoted run, adds a backslash-escaped quote and reopens the run.
  EXPECT_EQ(platform::shell::quote("it's"), "'it'\\''s'");
  // An empty word must become '' or the shell would see no argument at all.
  EXPECT_EQ(platform::shell::quote(""), "''");
}

TEST(ShellQuote, TheShellReadsBackTheSameWord) {
  const std::string words[] = {
      "plain",  "two words", "it's",        "\"double\"", "$(touch /nonexistent/x)", "`id`",
      "a;b&c|d", "tab\there", "line\nbreak", "back\\slash", "*?[glob]",              "~user",
      "'",      "''",        "项目 \u00A0x", "-n",         "!history",
  };
  for (const auto& w : words) {
    EXPECT_EQ(shellReadBack(platform::shell::quote(w)), w) << w;
  }
}

}  // namespace

}  // namespace shell_test
