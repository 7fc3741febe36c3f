#pragma once
// Rewrites the Markdown pipe tables in a message text as bullet lines, for text
// views without table layout: two columns give "• a：b", wider tables "• a · b · c".
// Everything outside the tables passes through line for line. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

struct PipeTableExpander {
  // Consecutive table lines: their rows of cells, and the index of the first line after them.
  struct TableBlock {
    std::vector<std::vector<std::string>> rows;
    std::size_t end = 0;
  };

  // CR LF becomes LF; tables become bullets between two empty lines.
  static std::string expand(std::string_view text);
  // Holds "|" and is a separator row or has at least two cells.
  static bool isTableRow(std::string_view line);
  // A header rule such as "|---|:--:|" or a bare line of dashes.
  static bool isSeparatorRow(std::string_view line);
  // The cells between the pipes, each trimmed of spaces; empty cells kept.
  static std::vector<std::string> splitCells(std::string_view line);

  // The table block that starts at lines[start], if one does (at least two rows).
  static std::optional<TableBlock> readTableBlock(const std::vector<std::string>& lines, std::size_t start);
  // The output lines of a block's rows.
  static std::vector<std::string> render(const std::vector<std::vector<std::string>>& rows);
};

}  // namespace flarepost
