/*
 * Checks PipeTableExpander on fixed cases and against a line-by-line reference built from its own
 * helpers. The cases expect expand to replace runs of pipe rows with bullet lines, to join two
 * cells with a full-width colon and more cells with a spaced middle dot, and to fold CR LF to LF
 * everywhere else. The last test draws random mixes of line kinds and requires expand to agree
 * with expandLineByLine, which walks the lines with readTableBlock and render.
 */
#include "core/history/pipe_table_expander.h"

#include <gtest/gtest.h>

namespace flarepost {
namespace pipe_table_expander_test {

using P = PipeTableExpander;

TEST(PipeTableExpander, Expand) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // A rendered table opens and closes with an empty line. Empty cells are dropped, yet an empty
  // first cell in a two-cell row keeps the colon, and a row of only empty cells vanishes.
  // Separators inside a block are skipped, and a header followed only by a separator stays as
  // plain text.
  const Case cases[] = {
      {"no pipes, CR LF becomes LF", "a\r\nb\rc\n", "a\nb\rc\n"},
      {"a single row is not a table", "| a | b |\ntext", "| a | b |\ntext"},
      {"two columns with header and separator", "| Key | Value |\n|---|:---:|\n| a | 1 |\n| b | 2 |",
       "\n\u2022 Key\uFF1AValue\n\u2022 a\uFF1A1\n\u2022 b\uFF1A2\n"},
      {"table between lines", "intro\n|a|b|\n|c|d|\noutro", "intro\n\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n\noutro"},
      {"CR LF table", "|a|b|\r\n|c|d|\r\n", "\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n\n"},
      {"empty second cell", "|x| |\n|y|z|", "\n\u2022 x\n\u2022 y\uFF1Az\n"},
      {"empty first cell", "| |x|\n|y|z|", "\n\u2022 \uFF1Ax\n\u2022 y\uFF1Az\n"},
      {"both cells empty", "| | |\n|a|b|", "\n\u2022 a\uFF1Ab\n"},
      {"three columns, empty middle", "|a||c|\n|d|e|f|", "\n\u2022 a \u00B7 c\n\u2022 d \u00B7 e \u00B7 f\n"},
      {"narrow rows in a wide table", "|a|b|c|\n|d|e|", "\n\u2022 a \u00B7 b \u00B7 c\n\u2022 d \u00B7 e\n"},
      {"all-empty wide row", "|a|b|c|\n| | | |", "\n\u2022 a \u00B7 b \u00B7 c\n"},
      {"dash line after rows is dropped", "|a|b|\n|c|d|\n---\nafter", "\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n\nafter"},
      {"empty line ends the table", "|a|b|\n|c|d|\n\nafter", "\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n\n\nafter"},
      {"text line ends the table", "|a|b|\n|c|d|\nplain\n|e|f|", "\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n\nplain\n|e|f|"},
      {"one-cell lines are not rows", "|word|\n|other|", "|word|\n|other|"},
      {"one-cell line ends a table", "|a|b|\n|c|d|\n|e|", "\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n\n|e|"},
      {"adjacent pipes make empty cells", "a||b\nc|d|e", "\n\u2022 a \u00B7 b\n\u2022 c \u00B7 d \u00B7 e\n"},
      {"header and separator only", "|a|b|\n|---|---|", "|a|b|\n|---|---|"},
      {"separator first", "|---|---|\n|a|b|\n|c|d|", "\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n"},
      {"indented rows and unicode spaces", "\t| \u540D\u524D |\u3000\u5024\u3000|  \n  | x | 1 |",
       "\n\u2022 \u540D\u524D\uFF1A\u5024\n\u2022 x\uFF1A1\n"},
      {"two tables", "|a|b|\n|c|d|\n\n|e|f|g|\n|h|i|j|",
       "\n\u2022 a\uFF1Ab\n\u2022 c\uFF1Ad\n\n\n\n\u2022 e \u00B7 f \u00B7 g\n\u2022 h \u00B7 i \u00B7 j\n"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P::expand(c.input), c.expected) << c.name;
  }
}

TEST(PipeTableExpander, RowKinds) {
  // A separator holds only dashes, colons, pipes and spaces, with at least one dash: a lone colon,
  // a tab or a letter rejects it.
  EXPECT_TRUE(P::isSeparatorRow("---"));
  EXPECT_TRUE(P::isSeparatorRow(" |:--|--:| "));
  EXPECT_TRUE(P::isSeparatorRow("| - | - |"));
  EXPECT_FALSE(P::isSeparatorRow("| : |"));
  EXPECT_FALSE(P::isSeparatorRow("|-\t-|"));
  EXPECT_FALSE(P::isSeparatorRow("--x"));
  EXPECT_FALSE(P::isSeparatorRow(""));

  // A line with a pipe counts as a row when it splits into two or more cells or is a separator;
  // "|word|" and "||" each give one cell.
  EXPECT_TRUE(P::isTableRow("a|b"));
  EXPECT_TRUE(P::isTableRow("|---|"));
  EXPECT_FALSE(P::isTableRow("||"));
  EXPECT_TRUE(P::isTableRow("|||"));
  EXPECT_FALSE(P::isTableRow("|word|"));
  EXPECT_FALSE(P::isTableRow("---"));

  using V = std::vector<std::string>;
  // Cells are trimmed, and the empty pieces outside the outer pipes are dropped, so "a|" gives one
  // cell while "|||" keeps two empty ones.
  EXPECT_EQ(P::splitCells(" | a |  b\t| "), (V{"a", "b"}));
  EXPECT_EQ(P::splitCells("||"), (V{""}));
  EXPECT_EQ(P::splitCells("|||"), (V{"", ""}));
  EXPECT_EQ(P::splitCells("a|"), (V{"a"}));
}


// The line-by-line rule that expand must agree with: a table starts at any line where
// readTableBlock finds one; otherwise the line passes through.
std::string expandLineByLine(std::string_view input) {
  // Only a CR right before LF is removed; a lone CR stays, as in the first expand case.
  std::string unified;
  for (std::size_t k = 0; k < input.size(); ++k) {
    if (input[k] == '\r' && k + 1 < input.size() && input[k + 1] == '\n') continue;
    unified += input[k];
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    auto at = unified.find('\n', start);
    lines.push_back(unified.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  std::vector<std::string> out;
  // A found block moves i to block->end; otherwise one line is copied, so every line is tried as a
  // table start.
  for (std::size_t i = 0; i < lines.size();) {
    if (auto block = P::readTableBlock(lines, i)) {
      for (auto& l : P::render(block->rows)) out.push_back(l);
      i = block->end;
    } else {
      out.push_back(lines[i++]);
    }
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); ++k) joined += (k ? "\n" : "") + out[k];
  return joined;
}

TEST(PipeTableExpander, RunsOfSeparatorsAndShortRowsAgreeWithTheLineByLineRule) {
  // Separator runs broken by single data rows are where a table may start late; mixes of
  // every line kind check that skipping a failed run never skips a table.
  const char* kinds[] = {"|-|", "---", "|a|b|", "| c | d | e |", "|one|", "text", "", " |:--|--:| ", "x|y"};
  // The fixed seed makes every run draw the same inputs, and the input is printed on failure so a
  // bad case can be reproduced.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int count = static_cast<int>(next() % 12);
    for (int k = 0; k < count; ++k) {
      if (k) input += (next() % 5 == 0) ? "\r\n" : "\n";
      input += kinds[(next() >> 8) % std::size(kinds)];
    }
    ASSERT_EQ(P::expand(input), expandLineByLine(input)) << input;
  }
  // A long run with too few data rows passes through unchanged.
  std::string run;
  // A single data row at index 9000 among 20000 separator lines is too few for a table, so the run
  // must come back unchanged.
  for (int k = 0; k < 20'000; ++k) run += (k == 9'000 ? "|a|b|\n" : "|-|\n");
  EXPECT_EQ(P::expand(run), run);
}

}  // namespace pipe_table_expander_test
}  // namespace flarepost
