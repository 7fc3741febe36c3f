/*
 * Table-driven check of stripTerminalControls. Escape sequences are removed: CSI, OSC, DCS,
 * character-set selection and reset, and their C1 single-character forms written in UTF-8. Other
 * control bytes are dropped as well. Tabs and runs of line breaks become one space, and invalid
 * bytes become U+FFFD.
 */
#include "platform/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace terminal_text_test {

using platform::text::stripTerminalControls;

TEST(TerminalText, StripsEscapesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain 中文 ✓", "plain 中文 ✓"},
      {"a\x1b[31mred\x1b[0m", "ared"},
      {"a\x1b[?2004hb", "ab"},                          // private CSI
      {"a\x1b]0;title\x07z", "az"},                     // OSC ended by BEL
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "alink"},  // OSC ended by ST
      {"a\x1bPq#0;1\x1b\\b", "ab"},                     // DCS
      {"a\x1b(Bb", "ab"},                               // character set
      {"a\x1b" "cb", "ab"},                             // reset
      {"a\xc2\x9b" "31mb", "ab"},                       // C1 CSI
      {"a\xc2\x9d" "0;t\xc2\x9c" "b", "ab"},            // C1 OSC and ST
      {"a\x1b", "a"},
      {"a\x1b]unterminated", "a"},
      {"line1\r\nline2\n\nline3", "line1 line2 line3"},
      {"tab\there", "tab here"},
      {"\nlead", " lead"},
      {"x\x03\x04\x7f\x08y", "xy"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  // A lone trailing escape, or an OSC with no terminator, is dropped along with everything after
  // it. The blank line between line2 and line3 still leaves a single space.
  for (const auto& c : cases) EXPECT_EQ(stripTerminalControls(c.in), c.out) << c.in;
}

}  // namespace terminal_text_test
