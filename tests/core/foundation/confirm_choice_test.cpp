#include "core/foundation/confirm_choice.h"

#include <gtest/gtest.h>

namespace flarepost {
namespace confirm_choice_test {

TEST(ConfirmChoice, CustomOptionLabels) {
  struct Case {
    const char* label;
    bool custom;
  };
  const Case cases[] = {
      {"other", true},
      {"  Other\u2026 \n", true},
      {"OTHER...", true},
      {"Other\u2026", true},
      {"Custom", true},
      {"其他", true},
      {"其它", true},
      {"自定义", true},
      {" 输入回答 ", true},
      {"Tell Claude what to change", true},
      {"Tell Claude to stop", true},
      {"TELL CLAUDE", true},
      {"Others", false},
      {"其他选项", false},
      {"Other..", false},
      {"Yes", false},
      {"Please tell claude", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfirmChoice::isCustomOptionLabel(c.label), c.custom) << '"' << c.label << '"';
}

TEST(ConfirmChoice, ResolvedChoice) {
  struct Case {
    const char* option;
    std::optional<std::string> typed;
    const char* expected;
  };
  const Case cases[] = {
      {"Other", " use port 8080 \n", "use port 8080"},
      {"其他", "\t用 8080 端口\n", "用 8080 端口"},
      {"Tell Claude what to change", "rename it", "rename it"},
      {"Other", "   \n", "Other"},
      {"Other", std::nullopt, "Other"},
      {" Other ", std::nullopt, " Other "},  // the option is never trimmed
      {"Yes", "anything", "Yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfirmChoice::resolvedChoice(c.option, c.typed), c.expected) << c.option;
}

}  // namespace confirm_choice_test
}  // namespace flarepost
