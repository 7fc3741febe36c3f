#pragma once
// Streams a file's lines in fixed-size blocks, so that files of any length are
// read with bounded memory (a block plus at most one capped line).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace platform::lines {

// Longest line passed on, as the hub's line limit.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

// Calls fn for every line, in file order. Lines end at a line feed only; a
// carriage return directly before it is removed; the last line needs no line
// feed. Empty lines are passed too. fn returns false to stop early.
// A line longer than maxLineBytes is never held whole: the rest of it is skipped
// to the next line feed, fn does not see it, and *overlongLines (when given) counts
// it, for callers that count malformed lines.
// Returns false when the file cannot be opened or read, or is no regular file.
bool forEachLine(const std::filesystem::path& path, const std::function<bool(std::string_view)>& fn,
                 std::size_t blockSize = std::size_t{1} << 20, std::size_t maxLineBytes = kMaxLineBytes,
                 std::size_t* overlongLines = nullptr);

// Calls fn for the file's non-empty lines from the last to the first, reading the
// file backwards in blocks, so finding something near the end costs the same
// whatever the file's length. Lines end at a line feed; a carriage return before it
// is removed. A line longer than maxLineBytes is skipped. Only regular files are
// read (a FIFO or device named by outside input would block or never end).
// fn returns false to stop. Returns false when the file cannot be opened or read.
bool forEachLineBackward(const std::filesystem::path& path, const std::function<bool(std::string_view)>& fn,
                         std::size_t blockSize = std::size_t{1} << 16, std::size_t maxLineBytes = kMaxLineBytes);

}  // namespace platform::lines
