/*
 * Checks that capitalizeWords gives each word, split at spaces or hyphens, one leading capital and
 * lower-cases the rest, accented letters too, and leaves empty text empty.
 */
#include "platform/title_case.h"

#include <gtest/gtest.h>

namespace title_case_test {

using platform::text::capitalizeWords;

TEST(TitleCase, CapitalizesEachWord) {
  EXPECT_EQ(capitalizeWords("gemini"), "Gemini");
  EXPECT_EQ(capitalizeWords("GEMINI"), "Gemini");
  EXPECT_EQ(capitalizeWords("qwen code"), "Qwen Code");
  EXPECT_EQ(capitalizeWords("kimi-CLI"), "Kimi-Cli");
  EXPECT_EQ(capitalizeWords("élan vital"), "Élan Vital");
  EXPECT_EQ(capitalizeWords(""), "");
}

}  // namespace title_case_test
