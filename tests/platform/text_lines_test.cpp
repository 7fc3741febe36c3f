#include "platform/text_lines.h"

#include <gtest/gtest.h>

namespace text_lines_test {

namespace {

using platform::text::splitAtLineBreaks;
using platform::text::trimHorizontalSpace;

TEST(TextLines, TrimHorizontalSpaceKeepsLineBreaks) {
  EXPECT_EQ(trimHorizontalSpace(" \t\u00A0\u3000a b\u2003 "), "a b");
  EXPECT_EQ(trimHorizontalSpace("\na\n"), "\na\n");
  EXPECT_EQ(trimHorizontalSpace("\u200Ba"), "\u200Ba");  // zero-width space is not a separator
  EXPECT_EQ(trimHorizontalSpace("   "), "");
  EXPECT_EQ(trimHorizontalSpace("x\xC2"), "x\xC2");  // a cut sequence is kept
}

TEST(TextLines, SplitsAtEveryLineBreakCharacter) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitAtLineBreaks("a\nb\vc\fd\re\u0085f\u2028g\u2029h"), (V{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(splitAtLineBreaks("a\r\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(splitAtLineBreaks(""), (V{""}));
  EXPECT_EQ(splitAtLineBreaks("\n"), (V{"", ""}));
  // An over-long encoding of LF is not a line break.
  EXPECT_EQ(splitAtLineBreaks("a\xC0\x8A" "b"), (V{"a\xC0\x8A" "b"}));
}

}  // namespace

}  // namespace text_lines_test
