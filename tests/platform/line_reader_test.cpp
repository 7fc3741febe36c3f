#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace platform::lines {
namespace line_reader_test {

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
  const std::vector<std::string> want = {"one", "two\u2028still two", "", "three\u0085\u2029x", "lone\rcr", "last\r"};
  for (std::size_t block : {1, 2, 3, 7, 64, 1 << 20}) EXPECT_EQ(collect(p, block), want) << block;
}

TEST(LineReader, StopsEarlyAndReportsUnreadableFiles) {
  testsupport::TempDir dir;
  const auto p = dir.write("l.txt", "a\nb\nc\n");
  int seen = 0;
  EXPECT_TRUE(forEachLine(p, [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(forEachLine(dir / "missing", [](std::string_view) { return true; }));
  EXPECT_FALSE(forEachLine(dir.path(), [](std::string_view) { return true; }));
  EXPECT_TRUE(collect(dir.write("empty", ""), 4).empty());
}

TEST(LineReader, ContainsIgnoringAsciiCase) {
  EXPECT_TRUE(containsIgnoringAsciiCase(R"({"type":"FUNCTION_CALL"})", "function_call"));
  EXPECT_TRUE(containsIgnoringAsciiCase("xxFunction_Call", "function_call"));
  EXPECT_FALSE(containsIgnoringAsciiCase("function call", "function_call"));
  EXPECT_FALSE(containsIgnoringAsciiCase("functio", "function_call"));
  EXPECT_TRUE(containsIgnoringAsciiCase("任务 Task", "task"));
  EXPECT_TRUE(containsIgnoringAsciiCase("anything", ""));
}

}  // namespace line_reader_test
}  // namespace platform::lines
