/*
 * Checks that applescript::run hands the script to osascript on standard input and puts a lone
 * dash before the arguments. Because of that dash, a value such as -e, one with quotes and a line
 * feed, or an empty one reaches the script exactly as given.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/applescript.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace applescript_test {

using namespace std::chrono_literals;

TEST(AppleScript, ScriptOnInputValuesAfterALoneDash) {
  testsupport::TempDir dir;
  // Prints its arguments one per line, then the script it was given.
  auto fake = dir.write("osascript", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\ncat\n");
  ::chmod(fake.c_str(), 0755);
  platform::tools::setPath("osascript", fake.string());
  auto r = platform::applescript::run("on run argv\nend run", {"-e", "a \"b\"\nc", ""}, 5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "[-]\n[-e]\n[a \"b\"\nc]\n[]\non run argv\nend run");

  // If the tool path names no file, run gives no result at all, rather than a failed one.
  platform::tools::setPath("osascript", (dir / "absent").string());
  EXPECT_FALSE(platform::applescript::run("x", {}, 5s));
  platform::tools::reset();
}

}  // namespace applescript_test
