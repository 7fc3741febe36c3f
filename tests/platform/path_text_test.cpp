/*
 * Tests pathtext::standardize, which collapses repeated separators, "." and "..", drops a trailing
 * slash and expands "~" to the home directory, and fileUrlPath, which returns the percent-decoded
 * path of a file URL or nothing.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace path_text_test {

namespace pt = platform::pathtext;

TEST(PathText, Standardize) {
  // TempHome fixes the home directory, so "~" expands to a known value.
  testsupport::TempHome home;
  const std::string h = home.home().string();
  struct Case {
    std::string in, out;
  };
  // ".." above the root stays at "/", but a leading ".." in a relative path is kept.
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/", "/a/b"},
           {"/a//b/./c/..", "/a/b"},
           {"/../..", "/"},
           {"/", "/"},
           {"~", h},
           {"~/p/../q/", h + "/q"},
           {"a/./b/../c", "a/c"},
           {"../x", "../x"},
       }) {
    EXPECT_EQ(pt::standardize(c.in), c.out) << c.in;
  }
}

TEST(PathText, FileUrlPath) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  // Failures include other schemes, a truncated or non-hex escape, an escape that decodes to
  // invalid UTF-8, and a URL with no path.
  for (const Case& c : std::initializer_list<Case>{
           {"file:///Users/me/My%20Project", "/Users/me/My Project"},
           {"FILE:///tmp/x", "/tmp/x"},
           {"file://localhost/tmp/x?y#z", "/tmp/x"},
           {"file:/tmp/x", "/tmp/x"},
           {"file:///caf%C3%A9", "/caf\u00e9"},
           {"vscode-remote://ssh-remote%2Bbox/home/me/p", std::nullopt},
           {"https://example.com/x", std::nullopt},
           {"file:///bad%2", std::nullopt},
           {"file:///bad%zz", std::nullopt},
           {"file:///bad%FF", std::nullopt},
           {"file://", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(pt::fileUrlPath(c.url), c.path) << c.url;
  }
}

}  // namespace path_text_test
