/*
 * Rewrites runs of pipe-table lines as bullet lines and passes every other line through unchanged.
 * expand normalizes line ends, walks the lines, and at each table row lets scanRun collect the
 * run's cell rows; a run of two or more rows goes through render, while a shorter one is emitted
 * as it was. readTableBlock applies the same run rule to a vector of owned lines.
 */
#include "core/history/pipe_table_expander.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/text_lines.h"

namespace flarepost {

namespace text = platform::text;

namespace {

constexpr std::string_view kBullet = "\u2022 ";
constexpr std::string_view kPairSeparator = "\uFF1A";
constexpr std::string_view kCellSeparator = " \u00B7 ";

// n separators give n+1 pieces with empty ones kept, so "a||b" gives "a", "", "b", and an empty
// input gives one empty piece.
std::vector<std::string> splitKeepingEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool hasPipe(std::string_view line) { return text::trimHorizontalSpace(line).find('|') != std::string::npos; }

}  // namespace

// Needs at least one dash and nothing but pipes, colons, dashes and spaces after trimming:
// "|:--|--:|" passes, "|||" fails.
bool PipeTableExpander::isSeparatorRow(std::string_view line) {
  auto trimmed = text::trimHorizontalSpace(line);
  if (trimmed.find_first_of("|-") == std::string::npos) return false;
  bool dash = false;
  for (char c : trimmed) {
    if (c == '-') {
      dash = true;
    } else if (c != '|' && c != ':' && c != ' ') {
      return false;
    }
  }
  return dash;
}

// Only one outer pipe goes at each end, so "|| a |" gives the cells "" and "a".
std::vector<std::string> PipeTableExpander::splitCells(std::string_view line) {
  std::string_view body;
  auto trimmed = text::trimHorizontalSpace(line);
  body = trimmed;
  if (!body.empty() && body.front() == '|') body.remove_prefix(1);
  if (!body.empty() && body.back() == '|') body.remove_suffix(1);
  auto cells = splitKeepingEmpty(body, '|');
  for (auto& cell : cells) cell = text::trimHorizontalSpace(cell);
  return cells;
}

bool PipeTableExpander::isTableRow(std::string_view line) {
  return hasPipe(line) && (isSeparatorRow(line) || splitCells(line).size() >= 2);
}

namespace {

// The run of table lines from lines[start] (a table row): its rows and where it ends,
// however few rows it has.
template <class Lines>
PipeTableExpander::TableBlock scanRun(const Lines& lines, std::size_t start) {
  PipeTableExpander::TableBlock block;
  std::size_t i = start;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Rule rows add no row, even a bare dash line without a pipe, so they never count toward the
    // two-row minimum.
    if (PipeTableExpander::isSeparatorRow(line)) continue;
    if (!hasPipe(line)) break;
    auto cells = PipeTableExpander::splitCells(line);
    if (cells.size() < 2) break;
    block.rows.push_back(std::move(cells));
  }
  // When lines[start] is a table row, end is always past start, which keeps expand's loop moving.
  block.end = i;
  return block;
}

// The lines of s between line feeds, as views into it (one more than its line feeds).
std::vector<std::string_view> lineViews(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The views point into s, which must outlive them; a trailing line feed gives a final empty
  // view, so expand keeps that line feed.
  for (std::size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::optional<PipeTableExpander::TableBlock> PipeTableExpander::readTableBlock(const std::vector<std::string>& lines,
                                                                               std::size_t start) {
  if (start >= lines.size() || !isTableRow(lines[start])) return std::nullopt;
  auto block = scanRun(lines, start);
  // A header plus its rule makes only one row, so that pair alone is no block.
  if (block.rows.size() < 2) return std::nullopt;
  return block;
}

std::vector<std::string> PipeTableExpander::render(const std::vector<std::vector<std::string>>& rows) {
  // The widest row picks the style for every row: rows ["k","v"] and ["x","1"] give "", "• k：v",
  // "• x：1", "".
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::string> out{""};
  for (const auto& row : rows) {
    if (columns == 2) {
      std::string first = row.empty() ? std::string() : row[0];
      std::string second = row.size() > 1 ? row[1] : std::string();
      // A row with both cells empty is dropped, and an empty second cell also drops the colon.
      if (first.empty() && second.empty()) continue;
      std::string line(kBullet);
      line += first;
      if (!second.empty()) {
        line += kPairSeparator;
        line += second;
      }
      out.push_back(std::move(line));
    } else {
      std::string line;
      for (const auto& cell : row) {
        // Empty cells are skipped so separators never double up, and a row of only empty cells
        // gives no line.
        if (cell.empty()) continue;
        line += line.empty() ? kBullet : kCellSeparator;
        line += cell;
      }
      if (!line.empty()) out.push_back(std::move(line));
    }
  }
  out.emplace_back();
  return out;
}

std::string PipeTableExpander::expand(std::string_view input) {
  // Views into one copy and one output text: a copy per line costs more than the rules.
  const std::string normalized = text::replaceAll(input, "\r\n", "\n");
  const std::vector<std::string_view> lines = lineViews(normalized);
  std::string out;
  // Room for the two line feeds one table adds; longer output just grows the string.
  out.reserve(normalized.size() + 2);
  bool firstLine = true;
  auto emit = [&](std::string_view line) {
    if (!firstLine) out += '\n';
    firstLine = false;
    out += line;
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!isTableRow(lines[i])) {
      emit(lines[i]);
      ++i;
      continue;
    }
    auto block = scanRun(lines, i);
    if (block.rows.size() >= 2) {
      for (const auto& line : render(block.rows)) emit(line);
    } else {
      // A run starting later inside this one ends at the same line with no more rows,
      // so none of its lines starts a table: they pass through, each looked at once.
      for (std::size_t k = i; k < block.end; ++k) emit(lines[k]);
    }
    i = block.end;
  }
  return out;
}

}  // namespace flarepost
