/*
 * Locates the words of a query in turn texts and reports each match as a UTF-16 range of the
 * original text. hits splits the query with tokens, folds each word and each non-empty turn with
 * foldForSearch, and addHits maps folded positions back to the original through the fold's from
 * table (folded unit to original code point) and its utf16Start table. step walks an index through
 * the sorted hits with wrap-around, and lines and lineStart find the line that holds an offset,
 * which anchorId then names.
 */
#include "core/history/transcript_find.h"

#include <algorithm>
#include <functional>

#include "platform/text.h"
#include "platform/text_fold.h"
#include "platform/utf8_decode.h"

namespace flarepost {

namespace {

using platform::text::detail::decodeAt;

bool isTokenBreak(char32_t c) { return platform::text::isWhitespace(c) || c == 0x2028 || c == 0x2029; }

bool isLineTerminator(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Matches of one folded word in one folded turn. A match covers whole original code
// points, so a word never matches half of a character's folding ("s" inside "ß") or
// one jamo of a Hangul syllable; marks that fold to nothing right after the match
// belong to it (the accent of a decomposed "é").
void addHits(const platform::text::SearchFold& text, const std::u32string& word, int turn,
             std::vector<TranscriptFind::Hit>& out) {
  const std::u32string& f = text.folded;
  const std::size_t n = f.size();
  const std::size_t m = word.size();
  if (m == 0 || m > n) return;
  // utf16Start has one entry per original code point plus one for the end of the text, so
  // utf16Start[codePoints] is the whole UTF-16 length, used when a match runs to the end of the
  // text.
  const std::size_t codePoints = text.utf16Start.size() - 1;
  const std::boyer_moore_horspool_searcher searcher(word.begin(), word.end());
  std::size_t from = 0;
  while (from + m <= n) {
    auto it = std::search(f.begin() + static_cast<std::ptrdiff_t>(from), f.end(), searcher);
    if (it == f.end()) return;
    const std::size_t begin = static_cast<std::size_t>(it - f.begin());
    const std::size_t last = begin + m - 1;
    // A folded unit starts a code point when the unit before it comes from a different one: if "ß"
    // at code point 4 folds to "ss" at units 4 and 5, a match starting at unit 5 is rejected and
    // the search moves on by one unit.
    const bool startsCodePoint = begin == 0 || text.from[begin - 1] != text.from[begin];
    const bool endsCodePoint = last + 1 == n || text.from[last + 1] != text.from[last];
    if (!startsCodePoint || !endsCodePoint) {
      from = begin + 1;
      continue;
    }
    const std::uint32_t firstCp = text.from[begin];
    // The code point after the match, skipping those that fold to nothing.
    std::uint32_t endCp = last + 1 < n ? text.from[last + 1] : static_cast<std::uint32_t>(codePoints);
    const std::uint32_t location = text.utf16Start[firstCp];
    const std::uint32_t end = text.utf16Start[endCp];
    out.push_back({turn, static_cast<int>(location), static_cast<int>(end - location)});
    // The next search starts at the original end of this match.
    std::size_t next = last + 1;
    while (next < n && text.from[next] < endCp) ++next;
    from = std::max(next, begin + 1);
  }
}

}  // namespace

std::vector<std::string> TranscriptFind::tokens(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < query.size();) {
    const auto d = decodeAt(query, i);
    if (isTokenBreak(d.cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(query.substr(i, d.len));
    }
    i += d.len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<TranscriptFind::Hit> TranscriptFind::hits(const std::vector<std::string>& turns, std::string_view query) {
  std::vector<Hit> out;
  std::vector<std::u32string> words;
  // Folding the words the same way as the turns makes case and diacritics count for nothing on
  // both sides.
  for (const auto& token : tokens(query)) words.push_back(platform::text::foldForSearch(token).folded);
  if (words.empty()) return out;
  for (std::size_t t = 0; t < turns.size(); ++t) {
    if (turns[t].empty()) continue;
    const auto folded = platform::text::foldForSearch(turns[t]);
    for (const auto& word : words) addHits(folded, word, static_cast<int>(t), out);
  }
  // Hits arrive grouped by word, so they are sorted here; stable_sort keeps query order for
  // identical hits, such as those of a word that appears twice in the query.
  std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) {
    if (a.turnIndex != b.turnIndex) return a.turnIndex < b.turnIndex;
    if (a.location != b.location) return a.location < b.location;
    return a.length > b.length;
  });
  return out;
}

std::optional<int> TranscriptFind::step(std::optional<int> current, int count, int delta) {
  if (count <= 0) return std::nullopt;
  if (!current) return delta < 0 ? count - 1 : 0;
  // In 64 bits: current + delta must not overflow for any step size.
  const long long c = count;
  // Adding c before the second modulo lifts negative remainders: current 0, delta −1, count 5
  // gives (−1 % 5 + 5) % 5 = 4, the last index.
  const long long r = ((static_cast<long long>(*current) + delta) % c + c) % c;
  return static_cast<int>(r);
}

std::vector<TranscriptFind::Line> TranscriptFind::lines(std::string_view text) {
  std::vector<Line> out;
  if (text.empty()) return {Line{0, ""}};
  int u16 = 0;
  int lineStartU16 = 0;
  std::size_t lineStartByte = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decodeAt(text, i);
    if (isLineTerminator(d.cp)) {
      out.push_back({lineStartU16, std::string(text.substr(lineStartByte, i - lineStartByte))});
      std::size_t after = i + d.len;
      // Every listed terminator is one UTF-16 unit, and CR followed by LF is taken as a single
      // break, so "a\r\nb" gives lines starting at 0 and 3.
      int afterU16 = u16 + 1;
      if (d.cp == U'\r' && after < text.size() && text[after] == '\n') {
        ++after;
        ++afterU16;
      }
      i = after;
      u16 = afterU16;
      lineStartByte = i;
      lineStartU16 = u16;
      continue;
    }
    u16 += d.cp >= 0x10000 ? 2 : 1;
    i += d.len;
  }
  // A final terminator adds no empty last line: "a\n" gives just the line "a".
  if (lineStartByte < text.size()) out.push_back({lineStartU16, std::string(text.substr(lineStartByte))});
  if (out.empty()) out.push_back({0, std::string(text)});
  return out;
}

int TranscriptFind::lineStart(int utf16Offset, std::string_view text) {
  const int offset = std::max(utf16Offset, 0);
  int start = 0;
  for (const auto& line : lines(text)) {
    // Line starts only increase, so the last line starting at or before the offset holds it; an
    // offset past the end gives the last line's start.
    if (line.start > offset) break;
    start = line.start;
  }
  return start;
}

std::string TranscriptFind::anchorId(int turn, int lineStart) {
  return "find-" + std::to_string(turn) + "-" + std::to_string(lineStart);
}

}  // namespace flarepost
