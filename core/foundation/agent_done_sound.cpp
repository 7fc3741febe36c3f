/*
 * Holds the rules for the sound played when an agent finishes a turn. These are a fixed preset
 * catalog looked up by exact id, fallbacks for volume and preset, a mutex-guarded resource root
 * used to find bundled sound files, a mode-transition test that decides whether a turn is
 * announced, provider detection from a host tag or transcript path, and a time window that
 * suppresses a second sound. The resource root is process-wide state shared by setResourceRoot,
 * resourceRoot and the one-argument resolvedSoundPath. Apart from that, only shouldPlayNow changes
 * anything, and what it changes is the caller's timestamp.
 */
#include "core/foundation/agent_done_sound.h"

#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

#include "core/foundation/host_context.h"
#include "platform/text.h"

namespace flarepost::AgentDoneSound {

namespace fs = std::filesystem;

namespace {

// Guards gResourceRoot, so the host can set the root while other threads resolve sound paths;
// resourceRoot hands out a copy taken under the lock.
std::mutex gRootMutex;
fs::path gResourceRoot;

// Previous modes that count as busy; shouldAnnounce looks them up after lower-casing the mode.
const std::set<std::string, std::less<>>& busyModes() {
  static const std::set<std::string, std::less<>> kModes{"yellow", "busy", "thinking", "ai", "working"};
  return kModes;
}

Preset systemPreset(std::string id, std::string title, std::string file) {
  return Preset{std::move(id), std::move(title), "/System/Library/Sounds/" + std::move(file), std::nullopt};
}

// Matches tags case-insensitively, and both "cursor" and "vscode" give Provider::cursor. Unknown
// tags give nullopt, so the caller can try its next source.
std::optional<Provider> providerForTag(std::string_view tag) {
  std::string t = platform::text::lower(tag);
  if (t == "cursor" || t == "vscode") return Provider::cursor;
  if (t == "claude") return Provider::claude;
  if (t == "codex") return Provider::codex;
  return std::nullopt;
}

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string_view toString(Provider p) {
  switch (p) {
    case Provider::cursor:
      return "cursor";
    case Provider::claude:
      return "claude";
    case Provider::codex:
      return "codex";
  }
  // Reached only for a value outside the three enumerators, which then reads as "cursor".
  return "cursor";
}

// Unlike providerForTag this is case-sensitive: "Claude" gives nullopt.
std::optional<Provider> providerFromString(std::string_view s) {
  for (Provider p : allProviders) {
    if (toString(p) == s) return p;
  }
  return std::nullopt;
}

// Only "gua" is a bundle resource without a system path; every other entry names a file under the
// system sounds folder.
const std::vector<Preset>& presets() {
  static const std::vector<Preset> kPresets{
      Preset{"gua", "呱", std::nullopt, "gua.wav"},
      systemPreset("glass", "Glass", "Glass.aiff"),
      systemPreset("ping", "Ping", "Ping.aiff"),
      systemPreset("pop", "Pop", "Pop.aiff"),
      systemPreset("purr", "Purr", "Purr.aiff"),
      systemPreset("tink", "Tink", "Tink.aiff"),
      systemPreset("submarine", "Submarine", "Submarine.aiff"),
      systemPreset("hero", "Hero", "Hero.aiff"),
      systemPreset("funk", "Funk", "Funk.aiff"),
      systemPreset("blow", "Blow", "Blow.aiff"),
      systemPreset("bottle", "Bottle", "Bottle.aiff"),
      systemPreset("frog", "Frog", "Frog.aiff"),
      systemPreset("sosumi", "Sosumi", "Sosumi.aiff"),
  };
  return kPresets;
}

std::optional<Preset> preset(std::string_view id) {
  for (const Preset& p : presets()) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::string resolvedPresetId(std::optional<std::string_view> id) {
  if (id && preset(*id)) return std::string(*id);
  return std::string(defaultPresetId);
}

double resolvedVolume(std::optional<double> volume) {
  // For example, NaN gives 1.0, -0.5 gives 0, 1.7 gives 1 and 0.4 stays 0.4.
  if (!volume || !std::isfinite(*volume)) return defaultVolume;
  if (*volume < 0) return 0;
  if (*volume > 1) return 1;
  return *volume;
}

void setResourceRoot(fs::path root) {
  std::lock_guard lock(gRootMutex);
  gResourceRoot = std::move(root);
}

fs::path resourceRoot() {
  std::lock_guard lock(gRootMutex);
  return gResourceRoot;
}

std::optional<std::string> resolvedSoundPath(const Preset& preset) {
  return resolvedSoundPath(preset, resourceRoot());
}

std::optional<std::string> resolvedSoundPath(const Preset& preset, const fs::path& root) {
  if (preset.bundleResourceName) {
    if (!root.empty()) {
      // Name and extension looked up separately, as a bundle resource is.
      fs::path name(*preset.bundleResourceName);
      // The stem and extension are joined again. "gua.wav" gives "gua" plus ".wav", while a bare
      // trailing dot such as "gua." has extension "." of size 1 and is dropped, giving "gua".
      std::string file = name.stem().string();
      if (std::string ext = name.extension().string(); ext.size() > 1) file += ext;
      // Looks in the "Sounds" subfolder first, then in the root itself; the first regular file
      // found wins.
      for (const fs::path& candidate : {root / "Sounds" / file, root / file}) {
        if (isRegularFile(candidate)) return candidate.string();
      }
    }
    // A bundle preset never falls back to a system path: no root or no file gives nullopt.
    return std::nullopt;
  }
  // A system path is returned without checking that the file exists.
  return preset.systemSoundPath;
}

bool isWaitingActivity(std::optional<std::string_view> activity) {
  std::string a = platform::text::lower(activity.value_or(""));
  if (a.empty()) return false;
  // Matches a substring of the lower-cased text, so "Waiting for you to approve" counts.
  return platform::text::contains(a, "waiting for you") || platform::text::contains(a, "waiting for confirmation");
}

bool shouldAnnounce(std::string_view previousMode, std::optional<std::string_view> previousActivity,
                    std::string_view newMode) {
  if (platform::text::lower(newMode) != "green") return false;
  if (!busyModes().contains(platform::text::lower(previousMode))) return false;
  return !isWaitingActivity(previousActivity);
}

// A recognized host tag wins even when the transcript path points at another agent. An unknown tag
// falls through to the path, and an unrecognized inferred tag gives Cursor.
Provider provider(std::optional<std::string_view> host, std::optional<std::string_view> transcriptPath) {
  if (auto p = providerForTag(host.value_or(""))) return *p;
  std::optional<std::string> path;
  if (transcriptPath) path = std::string(*transcriptPath);
  auto tag = HostContext::inferHostFromTranscriptPath(path);
  if (!tag) return Provider::cursor;
  return providerForTag(*tag).value_or(Provider::cursor);
}

// With a 2 s window and the last sound at t=10, a call at t=11.5 returns false and keeps 10; a
// call at t=12.0 has elapsed 2.0, which is not below 2, so it returns true and stores 12. A time
// before the last gives a negative elapsed and is suppressed.
bool shouldPlayNow(std::optional<Clock::time_point>& lastPlayedAt, Clock::time_point now, double windowSec) {
  if (lastPlayedAt) {
    double elapsed = std::chrono::duration<double>(now - *lastPlayedAt).count();
    if (elapsed < windowSec) return false;
  }
  lastPlayedAt = now;
  return true;
}

}  // namespace flarepost::AgentDoneSound
