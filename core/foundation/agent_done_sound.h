#pragma once
// Rules behind the sound played when an agent finishes a turn: the preset
// catalog, volume and preset resolution, which turns announce, coalescing of
// close sounds, and where a preset's file is. Playing is the host's.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::AgentDoneSound {

inline constexpr std::string_view defaultPresetId = "gua";
inline constexpr double defaultVolume = 1.0;
inline constexpr double coalesceWindowSec = 2.0;

struct Preset {
  std::string id;
  std::string title;
  std::optional<std::string> systemSoundPath;
  std::optional<std::string> bundleResourceName;

  bool operator==(const Preset&) const = default;
};

enum class Provider { cursor, claude, codex };
inline constexpr Provider allProviders[] = {Provider::cursor, Provider::claude, Provider::codex};
std::string_view toString(Provider p);
// The case of exactly that text, or nullopt.
std::optional<Provider> providerFromString(std::string_view s);

// The 13 presets, "gua" first.
const std::vector<Preset>& presets();

// The preset with exactly this id (letter case included).
std::optional<Preset> preset(std::string_view id);
// The id when a preset has it, else "gua".
std::string resolvedPresetId(std::optional<std::string_view> id);
// Absent or not finite: 1; otherwise bounded to 0..1.
double resolvedVolume(std::optional<double> volume);

// The folder that stands for the application bundle's resources; the host sets it
// once at start. Unset, bundle resources are not found.
void setResourceRoot(std::filesystem::path root);
std::filesystem::path resourceRoot();
// The file to play: a bundle resource from "Sounds" below the resource root, else
// from the root itself; otherwise the preset's system path, unchecked.
std::optional<std::string> resolvedSoundPath(const Preset& preset);
std::optional<std::string> resolvedSoundPath(const Preset& preset, const std::filesystem::path& resourceRoot);

// True when the activity says the agent waits on the user.
bool isWaitingActivity(std::optional<std::string_view> activity);
// True when a lamp-mode change marks a finished turn: from a busy mode, not waiting, to green.
bool shouldAnnounce(std::string_view previousMode, std::optional<std::string_view> previousActivity,
                    std::string_view newMode);
// The agent a session belongs to: from the host tag, else from the transcript path, else Cursor.
Provider provider(std::optional<std::string_view> host, std::optional<std::string_view> transcriptPath);

using Clock = std::chrono::system_clock;
// True (and lastPlayedAt set to now) unless the last sound played less than windowSec ago;
// a suppressed sound leaves lastPlayedAt alone, so it does not extend the window.
bool shouldPlayNow(std::optional<Clock::time_point>& lastPlayedAt, Clock::time_point now,
                   double windowSec = coalesceWindowSec);

}  // namespace flarepost::AgentDoneSound
