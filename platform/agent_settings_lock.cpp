#include "platform/agent_settings_lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "platform/files.h"

namespace platform::agent_settings {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::chrono::milliseconds::rep> lockWait{kLockWait.count()};

std::string leftUnchanged(const fs::path& file, const std::string& why) {
  return file.string() + ": " + why + "; it was left unchanged";
}

// A folder that takes no new entry holds no lock for anyone to take: the step goes on as it
// did before there was a lock, and fails or not on its own terms (a write there fails
// naming the folder; a file with nothing to change is left alone).
bool takesNoNewEntry(int at, const char* folder) {
  return ::faccessat(at, folder, W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS);
}

using Mark = Hold::Mark;

timespec modified(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

Mark markOf(const struct stat& st) {
  const timespec m = modified(st);
  return {st.st_dev, st.st_ino, static_cast<std::int64_t>(m.tv_sec), static_cast<long>(m.tv_nsec)};
}

// Async-signal-safe: the signal handler removes a held folder with it.
void removeIfMade(int at, const char* name, const Mark& made) {
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  const Mark now = markOf(st);
  if (now.device == made.device && now.inode == made.inode && now.seconds == made.seconds &&
      now.nanoseconds == made.nanoseconds)
    (void)::unlinkat(at, name, AT_REMOVEDIR);
}

// The agent folders that holds of this process have made, where a signal handler can read
// them: fixed slots, filled and emptied with atomic stores.
constexpr int kFree = 0, kFilling = 1, kHeld = 2;
struct HeldFolder {
  std::atomic<int> state{kFree};
  int at = -1;
  char name[256] = {};
  Mark mark;
};
static_assert(std::atomic<int>::is_always_lock_free);
HeldFolder heldFolders[8];
std::atomic<bool> signalsWatched{false};
constexpr int kWatchedSignals[] = {SIGTERM, SIGHUP, SIGINT};

int recordHeld(int at, const std::string& name, const Mark& mark) {
  if (name.size() >= sizeof(HeldFolder::name)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(heldFolders)); ++i) {
    HeldFolder& slot = heldFolders[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
    slot.at = at;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.mark = mark;
    slot.state.store(kHeld, std::memory_order_release);
    return i;
  }
  return -1;
}

void forgetHeld(int record) {
  if (record >= 0) heldFolders[record].state.store(kFree, std::memory_order_release);
}

void removeHeldAndEnd(int signal) {
  const int saved = errno;
  for (HeldFolder& slot : heldFolders)
    if (slot.state.load(std::memory_order_acquire) == kHeld) removeIfMade(slot.at, slot.name, slot.mark);
  errno = saved;
  // SA_RESETHAND has put the default action back; it ends the process once we return.
  (void)::raise(signal);
}

// While the watched signals wait on this thread, a folder is made and recorded, or removed
// and forgotten, with no handler run in between.
class SignalsDeferred {
 public:
  SignalsDeferred() : on_(signalsWatched.load()) {
    if (!on_) return;
    sigset_t set;
    sigemptyset(&set);
    for (int s : kWatchedSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsDeferred() {
    if (on_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
  bool on_;
  sigset_t old_{};
};

// A sub-millisecond part that Claude Code, which sets its folder's time to the millisecond,
// never gives a folder, and that another of ours would repeat only by chance.
long ourNanoseconds(long nanoseconds) {
  std::uint32_t r;
  try {
    r = std::random_device{}();
  } catch (...) {
    r = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()) ^ static_cast<std::uint32_t>(::getpid());
  }
  return nanoseconds / 1'000'000 * 1'000'000 + 1 + static_cast<long>(r % 999'999);
}

// Gives the folder we just made its time of our own: now, to the millisecond, so that
// Claude Code does not find it stale.
std::optional<Mark> markMade(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_nsec = ourNanoseconds(now.tv_nsec);
  const timespec times[2] = {now, now};
  (void)::futimens(fd, times);
  struct stat st {};
  const bool seen = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  if (!seen) return std::nullopt;
  return markOf(st);
}

// How long ago the folder's time is, in milliseconds (negative when it lies ahead).
std::int64_t ageMs(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec m = modified(st);
  return (static_cast<std::int64_t>(now.tv_sec) - m.tv_sec) * 1000 + (now.tv_nsec - m.tv_nsec) / 1'000'000;
}

std::string ageText(const struct stat& st) {
  const std::int64_t ms = ageMs(st);
  if (ms <= -1000) return "dated " + std::to_string(-ms / 1000) + " s ahead";
  return "made " + std::to_string(std::max<std::int64_t>(ms, 0) / 1000) + " s ago";
}

// What became of the agent's lock folder.
enum class AgentFolder { taken, none, timedOut, staleStays, failed };

struct AgentFolderResult {
  AgentFolder kind = AgentFolder::failed;
  int err = 0;
  struct stat seen {};  // the folder in the way, for timedOut and staleStays
  Mark made;
  int record = -1;
};

// Makes the agent's lock folder `name` in `folder` as the agent does, waiting until
// `deadline` while a folder of someone else's stands that is not stale.
AgentFolderResult makeAgentFolder(int folder, const std::string& name, Clock::time_point deadline) {
  AgentFolderResult out;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    {
      SignalsDeferred deferred;
      if (::mkdirat(folder, name.c_str(), 0700) == 0) {
        auto made = markMade(folder, name.c_str());
        if (!made) {
          out.err = errno;
          (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
          return out;
        }
        out.kind = AgentFolder::taken;
        out.made = *made;
        out.record = recordHeld(folder, name, *made);
        return out;
      }
      out.err = errno;
    }
    if (out.err == EINTR) continue;
    if (out.err == EACCES || out.err == EROFS) {
      out.kind = AgentFolder::none;
      return out;
    }
    if (out.err != EEXIST) return out;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.err = errno;
      if (out.err == ENOENT) continue;  // released meanwhile
      return out;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      // The lock file an earlier version of ours left in the agent's way.
      if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      out.err = errno;
      return out;
    }
    // Anything but a folder is no lock of the agent's and not ours to remove: the agent
    // cannot lock past it either, and our own lock still keeps installers apart.
    if (!S_ISDIR(st.st_mode)) {
      out.kind = AgentFolder::none;
      return out;
    }
    out.seen = st;
    if (ageMs(st) > kAgentFolderStale.count()) {
      // Nobody holds it: removed right after the look that found it stale, so that a folder
      // another taker made meanwhile is seen afresh. Whoever makes the next one holds it.
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      out.err = errno;
      out.kind = AgentFolder::staleStays;
      return out;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      out.kind = AgentFolder::timedOut;
      return out;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(2'000));
  }
}

}  // namespace

std::string lockFileName(std::string_view fileName) {
  std::string name = ".";
  name += fileName;
  name += ".harrow-lock";
  return name;
}

Hold::Hold(Hold&& other) noexcept
    : ours_(std::move(other.ours_)),
      folder_(std::exchange(other.folder_, -1)),
      agentFolder_(std::move(other.agentFolder_)),
      mark_(other.mark_),
      record_(std::exchange(other.record_, -1)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    releaseAgentFolder();
    ours_ = std::move(other.ours_);
    folder_ = std::exchange(other.folder_, -1);
    agentFolder_ = std::move(other.agentFolder_);
    mark_ = other.mark_;
    record_ = std::exchange(other.record_, -1);
  }
  return *this;
}

// ours_ goes after this body: the agent's folder is released first.
Hold::~Hold() { releaseAgentFolder(); }

void Hold::releaseAgentFolder() {
  if (folder_ < 0) return;
  {
    // Only the folder we made: the agent may treat one held too long as stale and make its own.
    SignalsDeferred deferred;
    removeIfMade(folder_, agentFolder_.c_str(), mark_);
    forgetHeld(std::exchange(record_, -1));
  }
  ::close(folder_);
  folder_ = -1;
}

void removeHeldFolderOnSignals() {
  signalsWatched = true;
  struct sigaction action {};
  action.sa_handler = removeHeldAndEnd;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int s : kWatchedSignals) {
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)::sigaction(s, &action, nullptr);
  }
}

void setLockWaitForTesting(std::optional<std::chrono::milliseconds> wait) {
  lockWait = wait.value_or(kLockWait).count();
}

std::expected<Hold, std::string> lockAt(int folder, std::string_view name, const fs::path& file, AgentLock agent) {
  const std::chrono::milliseconds wait(lockWait.load());
  const auto deadline = Clock::now() + wait;
  const std::string waited = " for " + std::to_string(wait.count()) + " ms";
  const std::string ours = lockFileName(name);
  const fs::path oursPath = file.parent_path() / ours;
  auto taken = files::FileLock::takeAt(folder, ours, oursPath, wait);
  if (!taken) {
    if (taken.error().kind == files::LockedUpdateFailure::lockFailed && takesNoNewEntry(folder, ".")) return Hold();
    if (taken.error().kind == files::LockedUpdateFailure::timedOut)
      return std::unexpected(leftUnchanged(file, "another installer held its lock " + oursPath.string() + waited));
    return std::unexpected(leftUnchanged(file, taken.error().message));
  }
  Hold hold;
  hold.ours_ = std::move(*taken);
  if (agent == AgentLock::none) return hold;

  std::string agentFolder(name);
  agentFolder += ".lock";
  const fs::path agentPath = file.parent_path() / agentFolder;
  // Our own descriptor first, so that a folder once made is always ours to remove.
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  AgentFolderResult result;
  if (own < 0) result.err = errno;
  else result = makeAgentFolder(own, agentFolder, deadline);
  if (result.kind == AgentFolder::taken) {
    hold.folder_ = own;
    hold.agentFolder_ = std::move(agentFolder);
    hold.mark_ = result.made;
    hold.record_ = result.record;
    return hold;
  }
  if (own >= 0) ::close(own);
  // A folder in the way is not said to be anyone's: it may be left by one that is gone.
  auto inTheWay = [&] { return "the lock folder " + agentPath.string() + " (" + ageText(result.seen) + ")"; };
  switch (result.kind) {
    case AgentFolder::none:
      return hold;
    case AgentFolder::timedOut:
      return std::unexpected(leftUnchanged(file, inTheWay() + " stayed" + waited));
    case AgentFolder::staleStays:
      return std::unexpected(leftUnchanged(file, inTheWay() + " could not be removed: " + std::strerror(result.err)));
    default:
      return std::unexpected(
          leftUnchanged(file, "cannot make the lock " + agentPath.string() + ": " + std::strerror(result.err)));
  }
}

std::expected<Hold, std::string> lock(const fs::path& file, MissingFolder missing, AgentLock agent) {
  const fs::path folder = file.parent_path();
  if (!folder.empty() && !files::isDirectory(folder)) {
    if (missing == MissingFolder::skip) return Hold();
    if (!files::createDirectories(folder, 0700))
      return std::unexpected(leftUnchanged(file, "cannot create folder " + folder.string()));
  }
  // The folder as the agent reaches it: a link on the way is followed, as its own lock's path is.
  const char* at = folder.empty() ? "." : folder.c_str();
  const int fd = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (takesNoNewEntry(AT_FDCWD, at)) return Hold();
    return std::unexpected(leftUnchanged(file, "cannot open " + folder.string() + ": " + std::strerror(err)));
  }
  auto hold = lockAt(fd, file.filename().string(), file, agent);
  ::close(fd);
  return hold;
}

std::expected<Hold, std::string> lock(const files::FolderHandle& folder, std::string_view file, AgentLock agent) {
  return lockAt(folder.descriptor(), file, folder.path() / std::string(file), agent);
}

}  // namespace platform::agent_settings
