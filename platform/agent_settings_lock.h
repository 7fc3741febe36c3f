#pragma once
// harrow's installer and the hook hub both merge entries into agents' settings files
// (Claude Code's settings.json, Codex's hooks.json and config.toml, Cursor's files ...).
// Every read-merge-write of such a file, by either of them, holds this one lock for the
// file, so that two installers at once never write back over each other's entries.
// Where the agent itself locks the file around its saves, the hold takes the agent's lock
// too, the agent's way, so that neither side's write lands over the other's.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "platform/folder_handle.h"
#include "platform/locked_update.h"

namespace platform::agent_settings {

// A merge takes milliseconds; the wait only has to outlast a few of them.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// Claude Code's own: a lock folder whose time is older than this is one that nobody holds
// (a holder puts the folder's time forward every 5 s), and is taken over. Ours holds for
// milliseconds, so it keeps the time it was made with.
inline constexpr std::chrono::milliseconds kAgentFolderStale{10'000};

// What a missing folder means: an install creates it (0700) to put the file there; a
// removal has no file to change, so it holds nothing.
enum class MissingFolder { create, skip };

// How the agent itself locks the file around its own saves.
enum class AgentLock {
  none,
  // It makes the folder "<file name>.lock" beside the file and removes it after the save
  // (Claude Code, for each of its settings files). A folder older than kAgentFolderStale
  // is removed and made anew, as Claude Code does; a younger one is waited for. An empty
  // regular file of that name, which earlier versions of this lock left for good, goes
  // when the hold is taken.
  directory,
};

// The name of our lock file beside the file named `fileName`: a hidden name of our own,
// since agents lock their files under "<name>.lock" names (Claude Code a folder of that name).
std::string lockFileName(std::string_view fileName);

// A hold of a file's lock: ours, then the agent's folder when one was taken; released in
// the reverse order when destroyed. An empty hold (default) holds nothing.
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // What tells the agent's folder that a hold made from one made later at its name: a later
  // folder may get the same inode, never the time the hold gave its own.
  struct Mark {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t seconds = 0;
    long nanoseconds = 0;
  };

 private:
  friend std::expected<Hold, std::string> lockAt(int, std::string_view, const std::filesystem::path&, AgentLock);
  void releaseAgentFolder();

  files::FileLock ours_;
  int folder_ = -1;  // our own descriptor of the folder that holds the agent's lock folder
  std::string agentFolder_;
  Mark mark_;
  int record_ = -1;  // where the signal handler finds it, if anywhere
};

// The hold of `file`'s lock (lockFileName, beside it) and, for AgentLock::directory, of the
// agent's lock folder, both within kLockWait in all. The error names the file and says that
// it was left unchanged. In a folder where no lock file can be made (no write right, a
// read-only file system) the hold is empty.
std::expected<Hold, std::string> lock(const std::filesystem::path& file, MissingFolder missing,
                                      AgentLock agent = AgentLock::none);

// lock()'s hold for the file `name` in the folder open at `folder`, which stays the
// caller's; `file` is the file's path for failure texts.
std::expected<Hold, std::string> lockAt(int folder, std::string_view name, const std::filesystem::path& file,
                                        AgentLock agent);

// lock() for `file` inside a project's open folder: the locks are made and taken there by
// name, so a folder swapped for a link after the folder was opened leads nowhere else.
std::expected<Hold, std::string> lock(const files::FolderHandle& folder, std::string_view file,
                                      AgentLock agent = AgentLock::none);

// For a short-lived program (harrow-cli's installs): SIGTERM, SIGHUP and SIGINT remove the
// agent's lock folder that a hold of this process has made, then end the process as they
// would have. A signal that was ignored stays ignored. Not for a library's host: it
// installs signal handlers.
void removeHeldFolderOnSignals();

// Tests shorten the wait so that a held lock runs out quickly; nullopt restores kLockWait.
void setLockWaitForTesting(std::optional<std::chrono::milliseconds> wait);

// Runs `step` (returning a std::expected with a std::string error) while holding `file`'s lock.
template <class Step>
auto locked(const std::filesystem::path& file, MissingFolder missing, AgentLock agent, Step&& step)
    -> decltype(step()) {
  auto hold = lock(file, missing, agent);
  if (!hold) return std::unexpected(std::move(hold.error()));
  return std::forward<Step>(step)();
}

}  // namespace platform::agent_settings
