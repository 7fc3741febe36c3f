/*
 * Tests the argument list the CLI commands read from, and the two option-number parsers. Args
 * hands out words and removes what it returns, so items() shows what is left after each lookup.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include "cli/commands.h"

namespace args_test {

using flarepost::cli::Args;
using V = std::vector<std::string>;

// Matching is exact and case-sensitive, and a value may itself start with "--". A name with
// nothing after it is neither taken nor removed.
TEST(Args, ArgTakesTheFirstOccurrenceThatHasAValue) {
  struct Case {
    V in;
    const char* name;
    std::optional<std::string> value;
    V left;
  };
  const std::vector<Case> cases = {
      {{"--title", "T", "x"}, "--title", "T", {"x"}},
      {{"a", "--title", "--detail", "D"}, "--title", "--detail", {"a", "D"}},
      {{"--title"}, "--title", std::nullopt, {"--title"}},
      {{"x", "--title"}, "--title", std::nullopt, {"x", "--title"}},
      {{"--Title", "T"}, "--title", std::nullopt, {"--Title", "T"}},
      {{"--title", "A", "--title", "B"}, "--title", "A", {"--title", "B"}},
      {{}, "--title", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Args a(c.in);
    EXPECT_EQ(a.arg(c.name), c.value);
    EXPECT_EQ(a.items(), c.left);
  }
}

// flag removes one occurrence, so asking twice gives true, then false; takeFront gives "" once the
// list is empty.
TEST(Args, ArgManyAndFlag) {
  Args a({"--option", "A", "--allow-multiple", "--option", "B", "--option"});
  EXPECT_EQ(a.argMany("--option"), (V{"A", "B"}));
  EXPECT_EQ(a.items(), (V{"--allow-multiple", "--option"}));
  EXPECT_TRUE(a.flag("--allow-multiple"));
  EXPECT_FALSE(a.flag("--allow-multiple"));
  EXPECT_EQ(a.items(), V{"--option"});
  EXPECT_EQ(a.takeFront(), "--option");
  EXPECT_EQ(a.takeFront(), "");
}

// Text that is bad, padded with spaces, negative, non-finite or overflowing falls back to 120.
// Finite values above 604800 are capped to it, as 1e308 shows.
TEST(Args, NumberOptions) {
  using flarepost::cli::confirmTimeout;
  using flarepost::cli::logLineCount;
  const std::vector<std::pair<std::optional<std::string>, double>> timeouts = {
      {std::nullopt, 120}, {"0", 0},      {"+7.5", 7.5},  {"1e3", 1000}, {" 5", 120},     {"5 ", 120},
      {"", 120},           {"+-5", 120},  {"-0.5", 120},  {"nan", 120},  {"-inf", 120},   {"1e400", 120},
      {"1e308", 604800},   {"604800", 604800},
  };
  for (const auto& [text, want] : timeouts) EXPECT_EQ(confirmTimeout(text), want) << text.value_or("none");

  // Only whole decimal integers with at most one sign count; anything else, or a value too big for
  // long long, gives 50.
  const std::vector<std::pair<std::optional<std::string>, long long>> counts = {
      {std::nullopt, 50}, {"3", 3},   {"+3", 3},   {"-3", -3},   {"0", 0},     {"", 50},
      {"3.0", 50},        {"0x10", 50}, {"+", 50}, {"--3", 50},  {"99999999999999999999", 50},
  };
  for (const auto& [text, want] : counts) EXPECT_EQ(logLineCount(text), want) << text.value_or("none");
}

}  // namespace args_test
