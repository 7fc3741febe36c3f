#include "core/foundation/confirm_skip.h"

#include <gtest/gtest.h>

namespace flarepost {
namespace confirm_skip_test {

TEST(ConfirmSkip, Literals) {
  EXPECT_EQ(ConfirmSkip::choiceToken, "SKIP");
  EXPECT_EQ(ConfirmSkip::injectText.size(), 52u);
}

TEST(ConfirmSkip, IsSkipChoice) {
  struct Case {
    std::optional<std::string> choice;
    bool skip;
  };
  const Case cases[] = {
      {"SKIP", true},
      {" \tSKIP\n", true},
      {std::string(ConfirmSkip::injectText), true},
      {"  " + std::string(ConfirmSkip::injectText) + "\n", true},
      {"【SKIP】", true},
      {"【SKIP】 later", true},
      {"skip", false},
      {"Skip", false},
      {"SKIP it", false},
      {"[SKIP]", false},
      {"", false},
      {"  \n", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfirmSkip::isSkipChoice(c.choice), c.skip) << c.choice.value_or("<none>");
}

}  // namespace confirm_skip_test
}  // namespace flarepost
