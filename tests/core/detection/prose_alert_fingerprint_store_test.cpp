#include "core/detection/prose_alert_fingerprint_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/detection/multi_choice_prompt_detector.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace prose_alert_fingerprint_store_test {

using flarepost::ProseAlertFingerprintStore;
using testsupport::TempDir;
using testsupport::TempHome;

namespace {

std::chrono::system_clock::time_point at(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

platform::json::Json readJson(const std::filesystem::path& path) {
  auto j = platform::json::parse(testsupport::readFile(path));
  EXPECT_TRUE(j.has_value()) << path;
  return j ? *j : platform::json::Json();
}

}  // namespace

TEST(ProseAlertFingerprintStore, ClaimOncePerFingerprint) {
  TempHome home;
  ProseAlertFingerprintStore store(ProseAlertFingerprintStore::defaultFile(), ProseAlertFingerprintStore::kDefaultMaxEntries);
  EXPECT_EQ(store.path(), home.dataRoot() / "prose-alert-fingerprints.json");

  EXPECT_TRUE(store.claim("c1", "abc", at(100.5)));
  EXPECT_FALSE(store.claim("c1", "abc", at(200)));
  EXPECT_TRUE(store.contains("c1", "abc"));
  EXPECT_FALSE(store.contains("c2", "abc"));

  // A different fingerprint replaces the entry; another conversation has its own.
  EXPECT_TRUE(store.claim("c1", "def", at(300)));
  EXPECT_FALSE(store.contains("c1", "abc"));
  EXPECT_TRUE(store.claim("c2", "abc", at(400)));

  // A second instance on the same file sees the same entries.
  ProseAlertFingerprintStore other(store.path(), 256);
  EXPECT_FALSE(other.claim("c1", "def", at(500)));

  auto j = readJson(store.path());
  EXPECT_EQ(j, platform::json::Json::parse(
                   R"({"c1":{"fingerprint":"def","updatedAt":300.0},"c2":{"fingerprint":"abc","updatedAt":400.0}})"));
  // Compact JSON, no white space.
  EXPECT_EQ(testsupport::readFile(store.path()).find(' '), std::string::npos);
}

// A huge conversation id is stored under a budgeted key that a later call finds again,
// and ids that differ only past the readable cut keep entries of their own.
TEST(ProseAlertFingerprintStore, LongIdsKeepABudgetedKeyOfTheirOwn) {
  TempHome home;
  ProseAlertFingerprintStore store(ProseAlertFingerprintStore::defaultFile(), 256);
  const std::string common(8u << 20, 'p');
  const std::string first = common + "-first";
  const std::string second = common + "-second";
  EXPECT_TRUE(store.claim(first, "abc", at(100)));
  EXPECT_TRUE(store.claim(second, "abc", at(101)));
  EXPECT_FALSE(store.claim(first, "abc", at(102)));
  EXPECT_TRUE(store.contains(second, "abc"));
  EXPECT_LT(std::filesystem::file_size(store.path()), 4u << 10);
  EXPECT_EQ(readJson(store.path()).size(), 2u);
  EXPECT_TRUE(store.release(second));
  EXPECT_FALSE(store.contains(second, "abc"));
  EXPECT_TRUE(store.contains(first, "abc"));
}

TEST(ProseAlertFingerprintStore, EvictsOldestBeyondLimit) {
  TempDir dir;
  ProseAlertFingerprintStore store(dir / "nested/folder/fp.json", 2);
  EXPECT_TRUE(store.claim("c1", "f", at(1)));
  EXPECT_TRUE(store.claim("c2", "f", at(2)));
  EXPECT_TRUE(store.claim("c3", "f", at(3)));
  auto j = readJson(dir / "nested/folder/fp.json");
  EXPECT_EQ(j.size(), 2u);
  EXPECT_FALSE(j.contains("c1"));
  EXPECT_TRUE(j.contains("c2"));
  EXPECT_TRUE(j.contains("c3"));
  // Refreshing c2 makes c3 the oldest.
  EXPECT_TRUE(store.claim("c2", "g", at(4)));
  EXPECT_TRUE(store.claim("c4", "f", at(5)));
  j = readJson(store.path());
  EXPECT_TRUE(j.contains("c2"));
  EXPECT_TRUE(j.contains("c4"));
  EXPECT_FALSE(j.contains("c3"));
}

TEST(ProseAlertFingerprintStore, LimitBelowOneKeepsOne) {
  for (int limit : {0, -5}) {
    TempDir dir;
    ProseAlertFingerprintStore store(dir / "fp.json", limit);
    EXPECT_EQ(store.maxEntries(), 1);
    EXPECT_TRUE(store.claim("c1", "f", at(1)));
    EXPECT_TRUE(store.claim("c2", "f", at(2)));
    auto j = readJson(dir / "fp.json");
    EXPECT_EQ(j.size(), 1u) << limit;
    EXPECT_TRUE(j.contains("c2")) << limit;
  }
}

TEST(ProseAlertFingerprintStore, MalformedFileReadsAsEmpty) {
  TempDir dir;
  const std::vector<std::string> bad = {
      R"({"c1":{"fingerprint":"f"}})",                       // an entry without updatedAt
      R"({"c1":{"fingerprint":7,"updatedAt":1}})",           // wrong type
      R"(["c1"])",                                          // not an object
      "{not json",
  };
  for (const auto& content : bad) {
    auto path = dir.write("fp.json", content);
    ProseAlertFingerprintStore store(path, 256);
    EXPECT_FALSE(store.contains("c1", "f")) << content;
    EXPECT_TRUE(store.claim("c9", "x", at(7))) << content;
    EXPECT_EQ(readJson(path), platform::json::Json::parse(R"({"c9":{"fingerprint":"x","updatedAt":7.0}})"))
        << content;
  }
  // Keys that are no field are ignored.
  auto path = dir.write("extra.json", R"({"c1":{"fingerprint":"f","updatedAt":1,"note":"x"}})");
  EXPECT_TRUE(ProseAlertFingerprintStore(path, 256).contains("c1", "f"));
}

TEST(ProseAlertFingerprintStore, Release) {
  TempDir dir;
  auto path = dir / "fp.json";
  ProseAlertFingerprintStore store(path, 256);
  // Nothing to release: true and no file is written.
  EXPECT_TRUE(store.release("c1"));
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(store.claim("c1", "f", at(1)));
  ASSERT_TRUE(store.claim("c2", "f", at(2)));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_TRUE(store.release("c3"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  EXPECT_TRUE(store.release("c1"));
  auto j = readJson(path);
  EXPECT_FALSE(j.contains("c1"));
  EXPECT_TRUE(j.contains("c2"));
  // Released, the same question can be claimed again.
  EXPECT_TRUE(store.claim("c1", "f", at(3)));
}

TEST(ProseAlertFingerprintStore, FailedWriteStillAlerts) {
  TempDir dir;
  dir.write("blocker", "a file where a folder should be");
  ProseAlertFingerprintStore store(dir / "blocker/fp.json", 256);
  // The fingerprint cannot be kept, so the same question may alert again: never silently dropped.
  EXPECT_TRUE(store.claim("c1", "f", at(1)));
  EXPECT_TRUE(store.claim("c1", "f", at(2)));
  EXPECT_FALSE(store.contains("c1", "f"));
}

// Hook processes claiming at once: every claim is kept, the file stays whole, and a
// question that all of them raise is claimed by exactly one.
TEST(ProseAlertFingerprintStore, ConcurrentProcessesKeepEveryClaim) {
  TempDir dir;
  auto path = dir / "fp.json";
  constexpr int kProcesses = 8;
  constexpr int kClaims = 8;
  int won[2];
  ASSERT_EQ(::pipe(won), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(won[0]);
      ProseAlertFingerprintStore store(path, 256);
      bool ok = true;
      for (int i = 0; i < kClaims; ++i) {
        ok = store.claim("p" + std::to_string(p) + "-" + std::to_string(i), "f", at(p * 1000 + i)) && ok;
        if (i == kClaims / 2 && store.claim("shared", "same question", at(5000))) {
          if (::write(won[1], "w", 1) != 1) ok = false;
        }
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(won[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string winners;
  char c;
  while (::read(won[0], &c, 1) == 1) winners += c;
  ::close(won[0]);
  EXPECT_EQ(winners.size(), 1u) << "the shared question must be claimed exactly once";

  auto j = readJson(path);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), static_cast<std::size_t>(kProcesses * kClaims + 1));
  for (const auto& [key, entry] : j.items()) {
    EXPECT_TRUE(entry.is_object() && entry["fingerprint"].is_string() && entry["updatedAt"].is_number()) << key;
  }
  // Nothing but the store and its lock is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fp.json", "fp.json.lock"}));
}

TEST(ProseAlertFingerprintStore, Fingerprints) {
  using Store = ProseAlertFingerprintStore;
  // Options are trimmed and empty ones leave no separator.
  EXPECT_EQ(Store::questionFingerprint("c1", {" A ", "", "B"}, "你选哪个？"),
            platform::hash::djb2Hex("c1\x1e" "A\x1f" "B\x1e" "你选哪个？"));
  // The question text, not the markup around it, goes into the fingerprint.
  EXPECT_EQ(Store::questionFingerprint("c1", {"A", "B"}, "## 计划\n- 背景说明。你想先做哪个？"),
            Store::questionFingerprint("c1", {"A", "B"}, "计划 背景说明。你想先做哪个？"));
  EXPECT_EQ(Store::questionFingerprint("c1", {}, "背景说明。你想先做哪个？"),
            platform::hash::djb2Hex("c1\x1e\x1e背景说明。\n你想先做哪个？"));
  EXPECT_NE(Store::questionFingerprint("c1", {"A"}, "q?"), Store::questionFingerprint("c2", {"A"}, "q?"));
  // The whole-message fingerprint takes the text as it is.
  EXPECT_EQ(Store::fingerprint("c1", " text \n"), platform::hash::djb2Hex("c1\x1e text \n"));
  EXPECT_NE(Store::fingerprint("c1", "text"), Store::fingerprint("c1", "text "));
}

}  // namespace prose_alert_fingerprint_store_test
