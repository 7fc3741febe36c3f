#include "core/foundation/encoded_path_decoder.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace flarepost {
namespace encoded_path_decoder_test {

namespace fs = std::filesystem;

// A folder tree that the decoder sees as the whole file system.
class DecoderTree : public ::testing::Test {
 protected:
  void dir(const std::string& rel) { fs::create_directories(tmp_.path() / rel); }
  void file(const std::string& rel) { tmp_.write(rel, "x"); }

  EncodedPathDecoder::FolderLister lister(bool reversed = false) const {
    return [this, reversed](const fs::path& folder) {
      auto names = EncodedPathDecoder::listFolder(tmp_.path() / folder.relative_path());
      std::sort(names.begin(), names.end());
      if (reversed) std::reverse(names.begin(), names.end());
      return names;
    };
  }
  std::optional<std::string> decode(std::string_view name, bool reversed = false) const {
    return EncodedPathDecoder::decode(name, lister(reversed));
  }

  testsupport::TempDir tmp_;
};

TEST(EncodedPathDecoderEncode, MapsEverythingButAsciiLettersAndDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"my_app", "my-app"},   {".config", "-config"}, {"My Project", "My-Project"}, {"v1.2.3", "v1-2-3"},
      {"a-b", "a-b"},         {"CamelCase9", "CamelCase9"}, {"中文", "--"},          {"café", "caf-"},
      {"x\U0001F600y", "x--y"}, {"a\xff" "b", "a-b"},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodedPathDecoder::encodeSegment(c.in), c.out) << c.in;
}

TEST_F(DecoderTree, LongestListedNameWins) {
  dir("Users/me/my");
  dir("Users/me/my-app");
  EXPECT_EQ(decode("-Users-me-my-app"), "/Users/me/my-app");
  EXPECT_EQ(decode("Users-me-my-app"), "/Users/me/my-app");  // the leading dash is optional
}

TEST_F(DecoderTree, UnderscoreFolderMatchesDashes) {
  dir("Users/me/my_app/src");
  EXPECT_EQ(decode("-Users-me-my-app-src"), "/Users/me/my_app/src");
}

TEST_F(DecoderTree, ShorterNameFollowedByDashDescends) {
  dir("Users/me/my/app");
  EXPECT_EQ(decode("-Users-me-my-app"), "/Users/me/my/app");
}

TEST_F(DecoderTree, HiddenAndDottedFoldersDecode) {
  dir("Users/me/.config/nvim");
  dir("Users/me/site.example.com");
  dir("Users/me/My Project");
  EXPECT_EQ(decode("-Users-me--config-nvim"), "/Users/me/.config/nvim");
  EXPECT_EQ(decode("-Users-me-site-example-com"), "/Users/me/site.example.com");
  EXPECT_EQ(decode("-Users-me-My-Project"), "/Users/me/My Project");
}

TEST_F(DecoderTree, DoubleDashWithoutHiddenFolderSkipsTheEmptyPart) {
  dir("Users/me");
  EXPECT_EQ(decode("-Users-me--config"), "/Users/me/config");
}

TEST_F(DecoderTree, FallsBackToSplittingAtDashes) {
  EXPECT_EQ(decode("-nowhere-a-b"), "/nowhere/a/b");
  dir("Users/me");
  EXPECT_EQ(decode("-Users-me-gone-x"), "/Users/me/gone/x");  // partly on disk
  EXPECT_EQ(decode("-Users-me-a--b-"), "/Users/me/a/b");
}

TEST_F(DecoderTree, EmptyAndSingleDashGiveNone) {
  EXPECT_EQ(decode(""), std::nullopt);
  EXPECT_EQ(decode("-"), std::nullopt);
  EXPECT_EQ(decode("--"), "/");
}

TEST_F(DecoderTree, FilesAreCandidatesToo) {
  dir("Users/me");
  file("Users/me/notes.txt");
  EXPECT_EQ(decode("-Users-me-notes-txt"), "/Users/me/notes.txt");
}

TEST_F(DecoderTree, TiesDoNotDependOnListingOrder) {
  dir("w/a_b");
  dir("w/a-b");
  dir("w/a.b");
  EXPECT_EQ(decode("-w-a-b"), "/w/a-b");
  EXPECT_EQ(decode("-w-a-b", /*reversed=*/true), "/w/a-b");
}

TEST(EncodedPathDecoderRealDisk, DecodesATemporaryFolder) {
  testsupport::TempDir tmp;
  const fs::path project = tmp.path() / "work_space" / ".hidden" / "my-app";
  fs::create_directories(project);
  std::string encoded;
  for (const auto& part : project.relative_path()) encoded += "-" + EncodedPathDecoder::encodeSegment(part.string());
  EXPECT_EQ(EncodedPathDecoder::decode(encoded), project.string());
}

}  // namespace encoded_path_decoder_test
}  // namespace flarepost
