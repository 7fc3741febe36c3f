/*
 * Tests the account session's JSON form, its access-expiry check and identity masking, then the
 * file-backed store that holds one session. The session encodes its expiry as seconds from the
 * clock's 2001 reference date and drops unknown keys on load. The store reads its file once when
 * built, writes it with mode 0600 (creating missing parent directories), and deletes it on clear.
 * The concurrency test checks that the cached session and the file agree after racing saves and a
 * clear. The last tests check the process-wide shared store's path and that every cloud URL is
 * built from one host.
 */
#include "platform/json_full.h"
#include "core/cloud/harrow_account_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/cloud/harrow_cloud.h"
#include "platform/http.h"
#include "tests/support/test_support.h"

namespace harrow_account_store_test {

using namespace flarepost;
namespace json = platform::json;
namespace clk = platform::clock;

// Returns only the permission bits, or 0 when stat fails, so a missing file reads as mode 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every field is set except identityLabel; only the access token varies, which lets concurrent
// savers write sessions that can be told apart.
HarrowAccountSession sample(std::string access = "acc") {
  HarrowAccountSession s;
  s.accessToken = std::move(access);
  s.refreshToken = "ref";
  s.userId = "u1";
  s.deviceId = "d1";
  s.role = "mac";
  s.relayWS = "wss://relay.example/v1/ws";
  // Exactly 700,000,000 seconds after the reference date, so the encoded expiry below reads
  // 700000000.0.
  s.accessExpiresAt = clk::kReferenceDate + std::chrono::seconds(700'000'000);
  return s;
}

TEST(HarrowAccountSession, CamelCaseKeysAndExpirySince2001) {
  HarrowAccountSession s = sample();
  auto j = s.toJson();
  // Keys come out in sorted order, the unset identityLabel is left out entirely, and the expiry is
  // written as a double.
  EXPECT_EQ(json::compact(j),
            R"({"accessExpiresAt":700000000.0,"accessToken":"acc","deviceId":"d1","refreshToken":"ref",)"
            R"("relayWS":"wss://relay.example/v1/ws","role":"mac","userId":"u1"})");
  s.identityLabel = "me@example.com";
  // With the optional label set, an encode and decode round trip must still give an equal session.
  EXPECT_EQ(json::decode<HarrowAccountSession>(json::encode(s)), s);

  // 7e8 seconds after 2001 is in 2023, not 1992.
  auto loaded = json::decode<HarrowAccountSession>(
      R"({"accessToken":"a","refreshToken":"r","userId":"u","deviceId":"d","role":"anything","relayWS":"w",)"
      R"("accessExpiresAt":7e8,"unknown":1})");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // 978307200 is the Unix time of the reference date, so 7e8 here must load as 1678307200 Unix
  // seconds.
  EXPECT_EQ(clk::unixSeconds(loaded->accessExpiresAt), 978307200 + 700000000);
  // The unknown key is ignored, an absent label stays empty, and role accepts any text.
  EXPECT_FALSE(loaded->identityLabel.has_value());
  EXPECT_EQ(loaded->role, "anything");

  // relayWS is required: leaving it out makes the whole decode fail.
  EXPECT_FALSE(json::decode<HarrowAccountSession>(
                   R"({"accessToken":"a","refreshToken":"r","userId":"u","deviceId":"d","role":"mac",)"
                   R"("accessExpiresAt":1})")
                   .has_value());
  // An expiry that is not a number also fails the decode.
  EXPECT_FALSE(json::decode<HarrowAccountSession>(
                   R"({"accessToken":"a","refreshToken":"r","userId":"u","deviceId":"d","role":"mac","relayWS":"w",)"
                   R"("accessExpiresAt":"soon"})")
                   .has_value());
}

TEST(HarrowAccountSession, AccessValidNeedsMoreThanThirtySeconds) {
  HarrowAccountSession s = sample();
  const auto now = s.accessExpiresAt;
  // Valid only with more than 30 seconds left: 30 s before expiry is already invalid, 31 s is
  // valid, and any time past expiry is invalid.
  EXPECT_FALSE(s.accessValid(now - std::chrono::seconds(30)));
  EXPECT_TRUE(s.accessValid(now - std::chrono::seconds(31)));
  EXPECT_FALSE(s.accessValid(now + std::chrono::seconds(5)));
}

TEST(HarrowAccountSession, MaskedIdentity) {
  // Input is trimmed first. An email keeps the first user-perceived character of the local part,
  // then three asterisks, then everything from the '@' on; a one-character local part or an empty
  // domain is left as is. Otherwise, with four or more digits of any script, only the last four
  // digits remain, after one asterisk per earlier digit but never fewer than three: 11 digits give
  // 7 asterisks, while 5 digits still give 3.
  const std::pair<const char*, const char*> cases[] = {
      {"alice@example.com", "a***@example.com"},
      {"al@x", "a***@x"},
      {"a@example.com", "a@example.com"},
      {"alice@", "alice@"},
      {"@@alice@example.com", "a***@example.com"},
      {"alice@ex@ample", "a***@ex@ample"},
      {"@", "@"},
      {"  bob@example.com \n", "b***@example.com"},
      {"\u00e9\u0301lo@x", "\u00e9\u0301***@x"},  // the first user-perceived character
      {"+1 (555) 123-4567", "*******4567"},
      {"12345", "***2345"},
      {"1234", "***1234"},
      {"123", "123"},
      {"  123  ", "123"},
      {"\u0661\u0662\u0663\u0664\u0665\u0666", "***\u0663\u0664\u0665\u0666"},  // Arabic-Indic digits
      {"\uff11\uff12\uff13\uff14\uff15", "***\uff12\uff13\uff14\uff15"},        // full-width digits
      {"tel \u2164 12 34", "***1234"},                                          // a Roman numeral counts
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HarrowAccountSession::maskedIdentity(in), out) << in;
}

TEST(HarrowAccountStore, SavesLoadsAndClears) {
  testsupport::TempDir dir;
  // Two missing directory levels, so save must create the parent directories itself.
  const auto file = dir / "nested/deeper/account.json";
  {
    HarrowAccountStore store(file);
    EXPECT_FALSE(store.session().has_value());
    // Clearing with no file is fine.
    store.clear();
    EXPECT_FALSE(store.session().has_value());
    // save returns a value on success; its stored session is then served from memory.
    ASSERT_TRUE(store.save(sample()).has_value());
    EXPECT_EQ(store.session(), sample());
  }
  // Checked after the store is destroyed: the file is owner-only, and the unset label never
  // reaches disk.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(testsupport::readFile(file).find("identityLabel"), std::string::npos);
  {
    // A fresh store loads the file at construction.
    HarrowAccountStore again(file);
    EXPECT_EQ(again.session(), sample());
    again.clear();
    EXPECT_FALSE(again.session().has_value());
    // clear removes the file as well as the cached session.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(HarrowAccountStore, DamagedFileStartsSignedOutAndIsLeftAlone) {
  testsupport::TempDir dir;
  const char* texts[] = {
      "{not json",
      R"({"accessToken":"a","refreshToken":"r","userId":"u","deviceId":"d","role":"mac","accessExpiresAt":1})",
  };
  for (const char* text : texts) {
    auto file = dir.write("account.json", text);
    HarrowAccountStore store(file);
    EXPECT_FALSE(store.session().has_value()) << text;
    // Loading never rewrites or deletes a file it could not read.
    EXPECT_EQ(testsupport::readFile(file), text);
  }
}

TEST(HarrowAccountStore, ReadsTheFileOnlyOnce) {
  testsupport::TempDir dir;
  const auto file = dir / "account.json";
  HarrowAccountStore writer(file);
  HarrowAccountStore reader(file);
  ASSERT_TRUE(writer.save(sample()).has_value());
  // The reader cached "no session" when it was built and never rereads the file, so the writer's
  // save stays invisible to it.
  EXPECT_FALSE(reader.session().has_value());
}

TEST(HarrowAccountStore, ConcurrentSavesLeaveTheNewestSession) {
  testsupport::TempDir dir;
  const auto file = dir / "account.json";
  HarrowAccountStore store(file);
  // Four rounds of 8 threads, each saving 3 times; whichever save lands last, the cache and the
  // file must hold the same session.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&store, round, t] {
        for (int i = 0; i < 3; ++i) (void)store.save(sample("tok-" + std::to_string(round) + "-" + std::to_string(t)));
      });
    }
    for (auto& th : threads) th.join();
    auto cached = store.session();
    ASSERT_TRUE(cached.has_value());
    auto onDisk = json::decode<HarrowAccountSession>(testsupport::readFile(file));
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(*onDisk, *cached) << "round " << round;
  }
  // A clear racing a save never leaves a login on disk that memory has forgotten.
  std::thread saver([&] { (void)store.save(sample("late")); });
  store.clear();
  saver.join();
  // Whichever of clear and save ran last, the file exists exactly when memory still holds a
  // session.
  EXPECT_EQ(std::filesystem::exists(file), store.session().has_value());
  // If a file survives the race, it still has mode 0600.
  EXPECT_EQ(modeOf(file) == 0600u || !std::filesystem::exists(file), true);
}

TEST(HarrowAccountStore, SharedStoreLivesInTheDataRoot) {
  testsupport::TempHome home;
  // Made once per process, from the data root of its first use.
  static const auto firstRoot = home.dataRoot();
  EXPECT_EQ(HarrowAccountStore::shared().url(), firstRoot / "account.json");
  // Every call returns the same instance.
  EXPECT_EQ(&HarrowAccountStore::shared(), &HarrowAccountStore::shared());
}

TEST(HarrowCloud, OneHostForEveryEndpoint) {
  const std::string& host = HarrowCloud::host();
  ASSERT_FALSE(host.empty());
  // Every endpoint is a fixed path on the same host; both client IDs are empty and the API base
  // passes the HTTP allow-list.
  EXPECT_EQ(HarrowCloud::apiBase(), "https://" + host);
  EXPECT_EQ(HarrowCloud::relayWS(), "wss://" + host + "/v1/ws");
  EXPECT_EQ(HarrowCloud::configURL(), "https://" + host + "/sable/config.json");
  EXPECT_EQ(HarrowCloud::privacyURL(), "https://" + host + "/privacy");
  EXPECT_TRUE(HarrowCloud::googleMacClientID().empty());
  EXPECT_TRUE(HarrowCloud::googleIosClientID().empty());
  EXPECT_TRUE(platform::http::isAllowedEndpoint(HarrowCloud::apiBase()));
}

}  // namespace harrow_account_store_test
