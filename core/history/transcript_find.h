#pragma once
// Find in a transcript view: every place where a word of the query occurs in the
// turns' texts, stepping through them with wrap-around, and the line that holds a
// place. Positions count UTF-16 code units of a turn's text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flarepost {

struct TranscriptFind {
  struct Hit {
    int turnIndex = 0;
    int location = 0;  // UTF-16 offset in the turn's text
    int length = 0;    // UTF-16 length of the matched original text

    bool operator==(const Hit&) const = default;
    // The platform text range (location, length).
    std::pair<int, int> nsRange() const { return {location, length}; }
  };

  struct Line {
    int start = 0;     // UTF-16 offset of the line's first code unit
    std::string text;  // without its terminator

    bool operator==(const Line&) const = default;
  };

  // The query's words, split at white space and line breaks; case, order and repeats kept.
  static std::vector<std::string> tokens(std::string_view query);
  // Every match of every word in every turn, ignoring case and diacritics; matches of one
  // word do not overlap. Sorted by turn, then location, then longer first.
  static std::vector<Hit> hits(const std::vector<std::string>& turns, std::string_view query);
  // The next index from `current` by `delta`, wrapping both ways; nullopt when count <= 0.
  static std::optional<int> step(std::optional<int> current, int count, int delta);
  // The lines of a text as the platform's by-lines enumeration divides it (LF, CR, CR LF,
  // U+0085, U+2028, U+2029); an empty text is one empty line.
  static std::vector<Line> lines(std::string_view text);
  // Start of the line that holds a UTF-16 offset (negative counts as 0).
  static int lineStart(int utf16Offset, std::string_view text);
  // "find-<turn>-<lineStart>".
  static std::string anchorId(int turn, int lineStart);
};

}  // namespace flarepost
