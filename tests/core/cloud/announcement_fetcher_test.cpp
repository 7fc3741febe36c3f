#include "core/cloud/announcement_fetcher.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/cloud/main_thread.h"
#include "core/cloud/private_deployment.h"
#include "platform/crypto.h"
#include "platform/json_full.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace announcement_fetcher_test {

using namespace flarepost;
using testsupport::ScriptedReply;
using Json = platform::json::Json;
using namespace std::chrono_literals;

// Lines written by a fetcher; shared with its thread, which may outlive a test's locals.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> all() {
    std::lock_guard g(m);
    return lines;
  }
};

// Runs the main thread's queue until `done` holds (false after ten seconds).
bool pumpUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    MainThread::drain();
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// A data root whose deployment points at a local document server.
struct Rig {
  testsupport::TempHome home;
  testsupport::HttpServer server;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::shared_ptr<std::vector<std::optional<std::string>>> updates =
      std::make_shared<std::vector<std::optional<std::string>>>();
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> credentials =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  std::shared_ptr<AnnouncementFetcher> fetcher;

  explicit Rig(std::optional<std::string> key = std::nullopt) {
    MainThread::drain();
    Json deployment = {{"configEndpoint", server.baseUrl() + "/config.json"}};
    if (key) deployment["configKey"] = *key;
    home.write(".harrow/deployment.json", deployment.dump());
    PrivateDeployment::resetForTesting();
    AnnouncementFetcher::Options options;
    options.errorWriter = [log = log](std::string_view line) {
      std::lock_guard g(log->m);
      log->lines.emplace_back(line);
    };
    fetcher = AnnouncementFetcher::make([u = updates](const std::optional<std::string>& a) { u->push_back(a); },
                                        [c = credentials](const std::string& a, const std::string& b) {
                                          c->emplace_back(a, b);
                                        },
                                        options);
  }
  ~Rig() { finish(); }
  // Stops the loop and waits until its thread has let go of the fetcher.
  void finish() {
    if (!fetcher) return;
    fetcher->stop();
    std::weak_ptr<AnnouncementFetcher> weak = fetcher;
    fetcher.reset();
    pumpUntil([&] { return weak.expired(); });
    EXPECT_TRUE(weak.expired());
    MainThread::drain();
    PrivateDeployment::resetForTesting();
  }
  bool awaitRequests(std::size_t n) {
    return pumpUntil([&] { return server.requestCount() >= n; });
  }
};

std::string encipher(std::string_view plain, const std::string& key) {
  const std::vector<std::uint8_t> iv(16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv.data());
  std::vector<std::uint8_t> out(plain.size() + 32);
  int len = 0, total = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  total = len;
  EVP_EncryptFinal_ex(ctx, out.data() + total, &len);
  total += len;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(total));
  return platform::crypto::base64Encode(out);
}

const std::string kKey(32, 'k');

TEST(AnnouncementFetcher, AnnouncementAndCredentialsOncePerFetcher) {
  Rig rig(kKey);
  const std::string first = encipher(R"({"a":"id-1","b":"secret-1"})", kKey);
  const std::string second = encipher(R"({"a":"id-2","b":"secret-2"})", kKey);
  rig.server.enqueue(ScriptedReply::json(
      200, Json({{"desktop_app_announcement", "  Maintenance tonight \n"}, {"client_app_announcement", "x"}, {"rio", first}})
               .dump()));
  rig.server.setDefaultReply(ScriptedReply::json(200, Json({{"desktop_app_announcement", "Later"}, {"rio", second}}).dump()));
  // Interval 0: fetch after fetch until stopped.
  rig.fetcher->start(0);
  ASSERT_TRUE(rig.awaitRequests(4));
  ASSERT_TRUE(pumpUntil([&] { return rig.updates->size() >= 3; }));
  rig.finish();
  EXPECT_EQ(rig.updates->at(0), "Maintenance tonight");
  EXPECT_EQ(rig.updates->at(1), "Later");
  EXPECT_EQ(*rig.credentials, (std::vector<std::pair<std::string, std::string>>{{"id-1", "secret-1"}}));
  const auto requests = rig.server.requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/config.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Vireo-macOS/1.0");
  for (const std::string& line : rig.log->all()) EXPECT_EQ(line, "[Vireo/Announcement] fetch failed: cancelled\n");
}

TEST(AnnouncementFetcher, EveryDocumentKind) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<std::optional<std::string>> update;  // none: no callback
    std::string line;                                   // the line written, if any
  };
  const std::vector<Case> cases = {
      {"no announcement", ScriptedReply::json(200, R"({"other":1})"), std::optional<std::string>(), ""},
      {"a blank one", ScriptedReply::json(200, R"({"desktop_app_announcement":" \n "})"), std::optional<std::string>(), ""},
      {"null", ScriptedReply::json(200, R"({"desktop_app_announcement":null,"rio":null})"), std::optional<std::string>(),
       ""},
      {"a rio without a key", ScriptedReply::json(200, R"({"desktop_app_announcement":"Hi","rio":"AAAA"})"),
       std::optional<std::string>("Hi"), ""},
      {"status 500", ScriptedReply::json(500, R"({"desktop_app_announcement":"Hi"})"), std::nullopt,
       "[Vireo/Announcement] HTTP 500\n"},
      {"status 204 is a success", ScriptedReply::json(204, ""), std::nullopt,
       "[Vireo/Announcement] parse failed: "},
      {"not an object", ScriptedReply::json(200, R"(["Hi"])"), std::nullopt, "[Vireo/Announcement] parse failed: "},
      {"a number", ScriptedReply::json(200, R"({"desktop_app_announcement":3})"), std::nullopt,
       "[Vireo/Announcement] parse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.enqueue(c.reply);
    rig.fetcher->start();
    ASSERT_TRUE(rig.awaitRequests(1));
    if (c.update) {
      ASSERT_TRUE(pumpUntil([&] { return !rig.updates->empty(); }));
      EXPECT_EQ(rig.updates->front(), *c.update);
    } else {
      ASSERT_TRUE(pumpUntil([&] { return !rig.log->all().empty(); }));
    }
    rig.finish();
    EXPECT_EQ(rig.updates->size(), c.update ? 1u : 0u);
    EXPECT_TRUE(rig.credentials->empty());
    const auto lines = rig.log->all();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line) && lines[0].ends_with("\n")) << lines[0];
    }
  }
}

TEST(AnnouncementFetcher, StartReplacesTheLoopAndStopEndsASleepAtOnce) {
  Rig rig;
  rig.server.setDefaultReply(ScriptedReply::json(200, R"({"desktop_app_announcement":"Hi"})"));
  rig.fetcher->start(0);
  ASSERT_TRUE(rig.awaitRequests(3));
  rig.fetcher->start(3600);  // the back-to-back loop ends; one fetch now, the next in an hour
  std::this_thread::sleep_for(200ms);
  const std::size_t settled = rig.server.requestCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.server.requestCount(), settled);
  // stop() ends the hour's sleep at once: the thread lets go of the fetcher.
  const auto before = std::chrono::steady_clock::now();
  rig.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // A negative interval counts as 0 (fetch after fetch), one that is not finite as the hour.
  Rig again;
  again.server.setDefaultReply(ScriptedReply::json(200, "{}"));
  again.fetcher->start(-5);
  EXPECT_TRUE(again.awaitRequests(3));
  again.fetcher->start(std::numeric_limits<double>::quiet_NaN());
  std::this_thread::sleep_for(200ms);
  const std::size_t after = again.server.requestCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(again.server.requestCount(), after);
}

TEST(AnnouncementStore, SavesLoadsAndReadsBothSpellings) {
  testsupport::TempHome home;
  const auto file = home.dataRoot() / "announcement.json";
  EXPECT_EQ(AnnouncementStore::load(), AnnouncementStore{});

  home.write(".harrow/announcement.json.tmp", "left over");
  ASSERT_TRUE(AnnouncementStore{"Maintenance tonight"}.save());
  EXPECT_EQ(testsupport::readFile(file), "{\n  \"dismissed_text\": \"Maintenance tonight\"\n}");
  EXPECT_FALSE(std::filesystem::exists(home.dataRoot() / "announcement.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AnnouncementStore::load().dismissedText, "Maintenance tonight");

  ASSERT_TRUE(AnnouncementStore{}.save());
  EXPECT_EQ(testsupport::readFile(file), "{}");
  EXPECT_EQ(AnnouncementStore::load(), AnnouncementStore{});

  struct Case {
    const char* text;
    std::optional<std::string> dismissed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"dismissedText":"old spelling"})", "old spelling"},
           {R"({"dismissed_text":null})", std::nullopt},
           {R"({"dismissed_text":7})", std::nullopt},
           {R"({"dismissed_text":"a",)", std::nullopt},
           {"\x01\x02", std::nullopt},
           {R"(["dismissed_text"])", std::nullopt},
       }) {
    home.write(".harrow/announcement.json", c.text);
    EXPECT_EQ(AnnouncementStore::load().dismissedText, c.dismissed) << c.text;
  }
}

}  // namespace announcement_fetcher_test
