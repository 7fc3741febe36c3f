/*
 * Checks the AgentDoneSound helpers: the preset catalog and how ids, volumes and file paths
 * resolve, the rule for when a change of mode announces a finished agent, the mapping from host or
 * transcript path to a provider, and the time window that merges nearby plays. setResourceRoot
 * changes process-wide state, so the test puts it back to empty after using it.
 */
#include "core/foundation/agent_done_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/test_support.h"

namespace agent_done_sound_test {

namespace sound = flarepost::AgentDoneSound;
using sound::Provider;

TEST(AgentDoneSound, CatalogOrderAndSources) {
  const auto& presets = sound::presets();
  // The catalog holds 13 presets in a fixed order, and the first one is the fallback that the
  // resolvers below return.
  ASSERT_EQ(presets.size(), 13u);
  const char* ids[] = {"gua",  "glass", "ping", "pop",  "purr",   "tink",  "submarine",
                       "hero", "funk",  "blow", "bottle", "frog", "sosumi"};
  for (std::size_t i = 0; i < presets.size(); ++i) EXPECT_EQ(presets[i].id, ids[i]);
  EXPECT_EQ(presets[0].title, "呱");
  EXPECT_EQ(presets[0].bundleResourceName, "gua.wav");
  // Only the first preset ships as a bundled resource. Every other preset has just a system sound
  // path built from its title.
  EXPECT_FALSE(presets[0].systemSoundPath);
  for (std::size_t i = 1; i < presets.size(); ++i) {
    EXPECT_FALSE(presets[i].bundleResourceName);
    EXPECT_EQ(presets[i].systemSoundPath, "/System/Library/Sounds/" + presets[i].title + ".aiff");
  }
  EXPECT_EQ(sound::preset("frog")->title, "Frog");
  // Lookup goes by the exact lower-case id, so the title spelling "Frog" finds nothing.
  EXPECT_FALSE(sound::preset("Frog"));
}

TEST(AgentDoneSound, PresetIdTable) {
  // A missing, empty, unknown, wrongly cased or space-prefixed id resolves to "gua"; only an exact
  // id is kept.
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, "gua"}, {"", "gua"},          {"Glass", "gua"},   {"glass", "glass"},
      {"sosumi", "sosumi"},  {"gua", "gua"},        {" ping", "gua"},   {"nope", "gua"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sound::resolvedPresetId(in), out) << in.value_or("<none>");
}

TEST(AgentDoneSound, VolumeTable) {
  const double inf = std::numeric_limits<double>::infinity();
  // A missing or non-finite volume, negative infinity included, becomes 1. A finite volume is
  // clamped to the range 0 to 1, so 1.5 gives 1 and -0.2 gives 0.
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 1}, {std::nan(""), 1}, {inf, 1},   {-inf, 1},     {1.5, 1},
      {-0.2, 0},         {0.35, 0.35},      {0.0, 0.0}, {1.0, 1.0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sound::resolvedVolume(in), out);
}

TEST(AgentDoneSound, SoundPathFromResourceRoot) {
  testsupport::TempDir bundle;
  auto gua = *sound::preset("gua");
  // A bundled sound resolves only when its file exists under the given root; an empty root never
  // resolves.
  EXPECT_FALSE(sound::resolvedSoundPath(gua, bundle.path()));
  EXPECT_FALSE(sound::resolvedSoundPath(gua, {}));

  auto top = bundle.write("gua.wav", "RIFF");
  EXPECT_EQ(sound::resolvedSoundPath(gua, bundle.path()), top.string());
  auto inSounds = bundle.write("Sounds/gua.wav", "RIFF");
  // The file under "Sounds/" is preferred over the one at the top of the root once both exist.
  EXPECT_EQ(sound::resolvedSoundPath(gua, bundle.path()), inSounds.string());

  // A folder of that name is no sound file.
  testsupport::TempDir other;
  std::filesystem::create_directories(other / "Sounds" / "gua.wav");
  // A directory bearing the sound's name under "Sounds/" does not count, so only a regular file
  // resolves.
  EXPECT_FALSE(sound::resolvedSoundPath(gua, other.path()));

  // The one-argument overload uses the stored root, and clearing it makes bundled sounds
  // unresolvable again.
  sound::setResourceRoot(bundle.path());
  EXPECT_EQ(sound::resolvedSoundPath(gua), inSounds.string());
  sound::setResourceRoot({});
  EXPECT_FALSE(sound::resolvedSoundPath(gua));

  // System sounds are returned as they are, present or not.
  EXPECT_EQ(sound::resolvedSoundPath(*sound::preset("ping"), bundle.path()), "/System/Library/Sounds/Ping.aiff");
}

TEST(AgentDoneSound, AnnounceTable) {
  struct Case {
    const char* previous;
    std::optional<std::string_view> activity;
    const char* next;
    bool announce;
  };
  // An announcement needs a previous working mode (any case), a next mode of "green" in any case,
  // and an activity that is not a waiting one. "success" and "error" as the next mode do not
  // count, and neither does a previous "green" or "red".
  const Case cases[] = {
      {"thinking", std::nullopt, "green", true},
      {"Thinking", std::nullopt, "GREEN", true},
      {"ai", std::nullopt, "green", true},
      {"yellow", "running tests", "green", true},
      {"busy", "", "Green", true},
      {"WORKING", std::nullopt, "green", true},
      {"yellow", "Waiting For You", "green", false},
      {"yellow", "waiting for confirmation: rm", "green", false},
      {"red", std::nullopt, "green", false},
      {"yellow", std::nullopt, "success", false},
      {"yellow", std::nullopt, "error", false},
      {"green", std::nullopt, "green", false},
      {"off", std::nullopt, "green", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sound::shouldAnnounce(c.previous, c.activity, c.next), c.announce)
        << c.previous << " / " << c.activity.value_or("<none>") << " -> " << c.next;
  }
  // A missing or empty activity is not a waiting one, which is why such cases still announce.
  EXPECT_FALSE(sound::isWaitingActivity(std::nullopt));
  EXPECT_FALSE(sound::isWaitingActivity(""));
}

TEST(AgentDoneSound, ProviderTable) {
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string_view> path;
    Provider expected;
  };
  // A recognised host name decides first and overrides the path. An unrecognised host falls back
  // to the transcript path, whose dot-folder picks the provider. With neither, the result is the
  // same provider an unknown host gets.
  const Case cases[] = {
      {"VSCode", std::nullopt, Provider::cursor},
      {"cursor", "/Users/a/.claude/projects/x.jsonl", Provider::cursor},
      {"Claude", std::nullopt, Provider::claude},
      {"codex", std::nullopt, Provider::codex},
      {std::nullopt, "/Users/a/.claude/projects/-p/1.jsonl", Provider::claude},
      {"warp", "/Users/a/.codex/sessions/2026/rollout.jsonl", Provider::codex},
      {std::nullopt, "/Users/a/.cursor/projects/p/agent-transcripts/1.txt", Provider::cursor},
      {"unknown", std::nullopt, Provider::cursor},
      {std::nullopt, "/tmp/other.jsonl", Provider::cursor},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sound::provider(c.host, c.path), c.expected) << c.host.value_or("<none>") << " " << c.path.value_or("");
  }
  // toString and providerFromString round-trip every provider, and parsing is case-sensitive.
  for (Provider p : sound::allProviders) EXPECT_EQ(sound::providerFromString(sound::toString(p)), p);
  EXPECT_FALSE(sound::providerFromString("Cursor"));
}

TEST(AgentDoneSound, CoalescingBoundary) {
  using namespace std::chrono;
  const auto t0 = sound::Clock::time_point{} + seconds(1'700'000'000);
  std::optional<sound::Clock::time_point> last;
  // The first call plays and records t0 in `last`. A refused call leaves `last` untouched, so the
  // default 2 s window is measured from the last actual play: 1900 ms is refused and 2000 ms
  // plays.
  EXPECT_TRUE(sound::shouldPlayNow(last, t0));
  EXPECT_EQ(last, t0);
  EXPECT_FALSE(sound::shouldPlayNow(last, t0 + milliseconds(1900)));
  EXPECT_EQ(last, t0);
  EXPECT_TRUE(sound::shouldPlayNow(last, t0 + milliseconds(2000)));
  EXPECT_EQ(last, t0 + milliseconds(2000));
  // The third argument sets the window in seconds: 500 ms after the last play is refused and 1000
  // ms plays.
  EXPECT_FALSE(sound::shouldPlayNow(last, t0 + milliseconds(2500), 1.0));
  EXPECT_TRUE(sound::shouldPlayNow(last, t0 + milliseconds(3000), 1.0));
}

}  // namespace agent_done_sound_test
