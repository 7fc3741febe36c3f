/*
 * Checks that modeClassOf sorts mode words into busy, idle or unknown. The match ignores letter
 * case but not surrounding blanks, and an empty word or a longer phrase is unknown.
 */
#include "core/phonelink/mode_class.h"

#include <gtest/gtest.h>

namespace mode_class_test {

using namespace flarepost;

TEST(ModeClass, WordsByClass) {
  struct Case {
    const char* word;
    ModeClass expected;
  };
  const Case cases[] = {
      {"busy", ModeClass::busy},       {"YELLOW", ModeClass::busy},    {"Thinking", ModeClass::busy},
      {"ai", ModeClass::busy},         {"red", ModeClass::busy},       {"Alarm", ModeClass::busy},
      {"working", ModeClass::busy},    {"waiting", ModeClass::busy},   {"success", ModeClass::idle},
      {"ok", ModeClass::idle},         {"done", ModeClass::idle},      {"green", ModeClass::idle},
      {"idle", ModeClass::idle},       {"OFF", ModeClass::idle},       {"Error", ModeClass::idle},
      {"failed", ModeClass::idle},     {"pending", ModeClass::unknown}, {"", ModeClass::unknown},
      {" red", ModeClass::unknown},    {"red ", ModeClass::unknown},   {"waiting for you", ModeClass::unknown},
  };
  // Here red and Alarm count as busy, while Error and failed count as idle.
  for (const auto& c : cases) {
    EXPECT_EQ(modeClassOf(c.word), c.expected) << "'" << c.word << "'";
  }
}

}  // namespace mode_class_test
