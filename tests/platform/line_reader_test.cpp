/*
 * Tests forEachLine and forEachLineBackward on files written into a temporary directory, mostly
 * across block sizes from one byte to 1 MiB, so that lines straddle block boundaries. Forward
 * reading splits only at LF, removes CR only before LF, and skips and counts lines longer than a
 * cap. Backward reading delivers the non-empty lines last first. Both readers stop when the
 * callback returns false and report false for missing files, directories and FIFOs.
 */
#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace platform::lines {
namespace line_reader_test {

// Gathers every line forEachLine delivers at the given block size, and fails the test if the
// reader reports an error.
std::vector<std::string> collect(const std::filesystem::path& p, std::size_t block) {
  std::vector<std::string> out;
  EXPECT_TRUE(forEachLine(p, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  }, block));
  return out;
}

TEST(LineReader, SplitsAtLineFeedsOnlyAcrossBlockBoundaries) {
  testsupport::TempDir dir;
  // U+2028, U+2029 and U+0085 are no line ends; CR is removed only before LF.
  const std::string content = "one\r\ntwo\u2028still two\n\nthree\u0085\u2029x\nlone\rcr\nlast\r";
  const auto p = dir.write("l.txt", content);
  // Two LFs in a row give an empty line; the final CR has no LF after it, so it stays on the last
  // line.
  const std::vector<std::string> want = {"one", "two\u2028still two", "", "three\u0085\u2029x", "lone\rcr", "last\r"};
  // A block size of 1 forces every line across many block boundaries, and the largest block holds
  // the whole file.
  for (std::size_t block : {1, 2, 3, 7, 64, 1 << 20}) EXPECT_EQ(collect(p, block), want) << block;
}

TEST(LineReader, StopsEarlyAndReportsUnreadableFiles) {
  testsupport::TempDir dir;
  const auto p = dir.write("l.txt", "a\nb\nc\n");
  int seen = 0;
  // The callback returns false on its second call, so exactly two lines are seen and the call
  // still returns true.
  EXPECT_TRUE(forEachLine(p, [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(forEachLine(dir / "missing", [](std::string_view) { return true; }));
  EXPECT_FALSE(forEachLine(dir.path(), [](std::string_view) { return true; }));
  EXPECT_TRUE(collect(dir.write("empty", ""), 4).empty());
}

// A line over the cap is skipped to its line feed and counted, whatever the block size;
// the lines around it arrive whole.
TEST(LineReader, OverlongLinesAreSkippedAndCounted) {
  testsupport::TempDir dir;
  // With a cap of 10, the 10-byte line passes. The 11 y's, the 40 z's before CRLF and the final 25
  // w's with no LF are the three overlong lines, yet the blank line after the z's still arrives.
  const std::string atCap(10, 'x');
  const auto p = dir.write("l.txt", "a\n" + atCap + "\n" + std::string(11, 'y') + "\nb\n" + std::string(40, 'z') +
                                        "\r\n\nc\n" + std::string(25, 'w'));
  for (std::size_t block : {1, 3, 7, 10, 11, 64, 1 << 20}) {
    std::vector<std::string> got;
    std::size_t overlong = 0;
    EXPECT_TRUE(forEachLine(p, [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    }, block, 10, &overlong));
    EXPECT_EQ(got, (std::vector<std::string>{"a", atCap, "b", "", "c"})) << block;
    EXPECT_EQ(overlong, 3u) << block;
  }
}

// A line many blocks and several caps long is dropped on the way; the next line arrives.
TEST(LineReader, HugeLineIsDroppedOnTheWay) {
  testsupport::TempDir dir;
  const auto p = dir / "huge.txt";
  {
    // Writes 12 MiB of q with no LF, three times the 4 MiB cap, followed by one short line.
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string chunk(1 << 20, 'q');
    for (int i = 0; i < 12; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fputs("\n{\"after\":1}\n", f);
    std::fclose(f);
  }
  std::vector<std::string> got;
  std::size_t overlong = 0;
  std::size_t longestSeen = 0;
  EXPECT_TRUE(forEachLine(p, [&](std::string_view l) {
    longestSeen = std::max(longestSeen, l.size());
    got.emplace_back(l);
    return true;
  }, std::size_t{1} << 20, std::size_t{4} << 20, &overlong));
  EXPECT_EQ(got, (std::vector<std::string>{"{\"after\":1}"}));
  EXPECT_EQ(overlong, 1u);
  // No callback ever receives more than the cap, so not even part of the huge line is handed over.
  EXPECT_LE(longestSeen, std::size_t{4} << 20);
}


// Gathers lines in the order forEachLineBackward delivers them, with an optional cap on line
// length.
std::vector<std::string> collectBackward(const std::filesystem::path& p, std::size_t block, std::size_t maxLine = kMaxLineBytes) {
  std::vector<std::string> out;
  EXPECT_TRUE(forEachLineBackward(p, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  }, block, maxLine));
  return out;
}

TEST(LineReaderBackward, GivesTheNonEmptyLinesLastFirstAcrossBlockBoundaries) {
  testsupport::TempDir dir;
  // The blank lines are not delivered, and the final "last", which has no LF after it, comes
  // first.
  const std::string content = "one\r\ntwo\u2028still two\n\n\nthree\nlong line " + std::string(300, 'x') + "\nlast";
  const auto p = dir.write("l.txt", content);
  const std::vector<std::string> want = {"long line " + std::string(300, 'x'), "three", "two\u2028still two", "one"};
  for (std::size_t block : {1, 2, 3, 7, 64, 1 << 20}) {
    auto got = collectBackward(p, block);
    ASSERT_FALSE(got.empty()) << block;
    EXPECT_EQ(got.front(), "last") << block;
    got.erase(got.begin());
    EXPECT_EQ(got, want) << block;
  }
  // A final line feed adds no line; an overlong line is skipped without ending the walk.
  const auto q = dir.write("q.txt", "a\n" + std::string(100, 'y') + "\nb\n");
  // With a cap of 50, the 100-byte line is skipped and b and a still arrive.
  for (std::size_t block : {1, 5, 64}) EXPECT_EQ(collectBackward(q, block, 50), (std::vector<std::string>{"b", "a"})) << block;
}

TEST(LineReaderBackward, StopsEarlyAndReadsRegularFilesOnly) {
  testsupport::TempDir dir;
  const auto p = dir.write("l.txt", "a\nb\nc\n");
  std::vector<std::string> seen;
  EXPECT_TRUE(forEachLineBackward(p, [&](std::string_view l) {
    seen.emplace_back(l);
    // Returning false after the second line stops the walk at c and b.
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(forEachLineBackward(dir / "missing", [](std::string_view) { return true; }));
  EXPECT_FALSE(forEachLineBackward(dir.path(), [](std::string_view) { return true; }));
  // A FIFO with no writer would block a plain open for ever.
  const auto fifo = dir / "fifo";
  // Both readers must refuse the FIFO instead of blocking while they wait for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(forEachLineBackward(fifo, [](std::string_view) { return true; }));
  EXPECT_FALSE(forEachLine(fifo, [](std::string_view) { return true; }));
  // A device never ends.
  EXPECT_FALSE(forEachLine("/dev/zero", [](std::string_view) { return true; }));
}

}  // namespace line_reader_test
}  // namespace platform::lines
