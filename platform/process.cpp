/*
 * Starts child processes with posix_spawn from an argument vector. run is the one-shot form: it
 * makes close-on-exec pipes, spawns the child with an empty signal mask and SIGPIPE at its
 * default, drops the parent's copies of the child's pipe ends, then drives one poll loop. That
 * loop feeds the input, drains the output and watches an exit descriptor (or retries waitpid)
 * until the child is reaped or the deadline kills it. Child is the long-lived form: start gives it
 * a socket for input, a pipe for output and, where available, an exit descriptor. write, read,
 * awaitOutput, wait and terminate poll those descriptors under deadlines, and reap caches the
 * exit.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#if !defined(__APPLE__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "platform/descriptors.h"

extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// Where the system offers no descriptor for a child's exit, how often we look whether it
// is gone: while its pipes are open (a grandchild may hold them) and once they are closed.
constexpr int kExitCheckMs = 100;
constexpr int kExitPollMs = 5;

std::string errnoText(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on destruction or reset. The move constructor makes it
// move-only, and -1 means none, which operator bool tests.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor it holds before taking the new one; with no argument it only closes.
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so a child spawned by another thread never inherits them.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (!descriptors::openPipe(fds)) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

// Adds O_NONBLOCK to the existing flags, so reads and writes return EAGAIN instead of stalling the
// poll loop.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Merges the parent environment (unless clearEnv) with options.env in a std::map, so the result is
// sorted by name and each name appears once. If environ repeats a name, the first copy wins
// because emplace does not overwrite. Entries with no "=" or with an empty name are skipped.
std::vector<std::string> buildEnv(const Options& o) {
  std::map<std::string, std::string> vars;
  if (!o.clearEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : o.env) {
    // A value sets or replaces the variable; a nullopt erases it, which does nothing when it is
    // absent.
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Null-terminated pointers into the strings of v, in the form posix_spawn takes. They stay valid
// only while v lives unchanged, so run keeps args and envStrings alive through the spawn.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writing to a pipe whose reader is gone raises SIGPIPE; keep it blocked in this
// thread while we feed the child, and swallow one that our own write caused.
class SigpipeGuard {
 public:
  // Notes whether SIGPIPE was already pending before blocking it, so the destructor takes only a
  // signal raised after the guard began. The caller's mask is saved in old_.
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeGuard() {
    // Only when our write hit EPIPE and no SIGPIPE was pending before: the signal raised then is
    // taken from the pending set, so restoring the mask does not deliver it.
    if (raised_ && !wasPending_) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
#if defined(__APPLE__)
      // No sigtimedwait: take the signal only when it is there, so that sigwait returns at once.
      sigset_t pending;
      int taken = 0;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) sigwait(&pipeSet, &taken);
#else
      // A zero timeout takes a pending SIGPIPE or returns EAGAIN at once; only EINTR makes it try
      // again.
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
#endif
    }
    // The caller's mask is restored last, after any SIGPIPE has been taken.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void noteRaised() { raised_ = true; }

 private:
  sigset_t old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

// Reads until the pipe is empty. At end of file or on a hard error it closes fd, and the poll loop
// then drops that pipe; EAGAIN leaves fd open for the next round.
void appendAvailable(Fd& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) fd.reset();
    return;
  }
}

// A descriptor that becomes readable when the child exits, where the system has one.
Fd openExitFd(pid_t pid) {
#if defined(SYS_pidfd_open)
  // A failed pidfd_open returns -1, which gives an Fd that tests false, so run and Child fall back
  // to calling waitpid on a timer.
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// Sets exitCode for a normal exit and signal for a child killed by a signal; any other status
// leaves both defaults.
void fillStatus(Result& r, int status) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

// Retries waitpid after EINTR. It returns the pid once the child is reaped, 0 under WNOHANG while
// it still runs, or -1 on error.
pid_t waitFor(pid_t pid, int* status, int flags) {
  pid_t w;
  do {
    w = ::waitpid(pid, status, flags);
  } while (w < 0 && errno == EINTR);
  return w;
}

}  // namespace

std::expected<Result, std::string> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program to run"));

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (options.input) {
    if (!makePipe(inRead, inWrite)) return std::unexpected("pipe: " + errnoText(errno));
  }
  if (options.captureOutput) {
    // With merging only the output pipe is made, as the && skips the error pipe. On failure the Fd
    // objects close any pipe already made.
    if (!makePipe(outRead, outWrite) || (!options.mergeErrorIntoOutput && !makePipe(errRead, errWrite)))
      return std::unexpected("pipe: " + errnoText(errno));
  }

  // Copied because cstrings needs mutable char pointers and argv is const.
  std::vector<std::string> args(argv);
  std::vector<char*> argp = cstrings(args);
  std::vector<std::string> envStrings = buildEnv(options);
  std::vector<char*> envp = cstrings(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  } else {
    // Without input the child must not read our terminal or wait on our stdin.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.mergeErrorIntoOutput ? outWrite.get() : errWrite.get(),
                                     STDERR_FILENO);
  }
  // The child changes directory before exec, so the parent's working directory, shared by all its
  // threads, is left as it was.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the three standard descriptors survive
  // Under CLOEXEC_DEFAULT every descriptor not named by a file action closes, so without capture
  // the parent's stdout and stderr must be inherited by name.
  if (!options.captureOutput) {
    posix_spawn_file_actions_addinherit_np(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO);
  }
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing of ours leaks into the child
#endif
  posix_spawnattr_setflags(&attr, flags);
  // SIGPIPE is blocked in this thread during the spawn by the guard below, and a spawned child
  // inherits its spawner's mask, so the child's mask is set to empty here.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A parent that ignores SIGPIPE must not pass that on: tools like `head` rely on it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // From here until run returns, SIGPIPE is blocked in this thread, and an EPIPE from feeding the
  // input does not kill the host.
  SigpipeGuard sigpipe;
  pid_t pid = -1;
  // A bare name is looked up in our PATH, as the exec family does.
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data())
               : posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so rc is what gets described.
  if (rc != 0) return std::unexpected("cannot start " + argv[0] + ": " + errnoText(rc));

  // Our copies of the child's ends must go, or we never see end of file.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  Result result;
  // Binding a temporary to a const reference extends its lifetime, so input is either the given
  // text or an empty string.
  const std::string& input = options.input ? *options.input : std::string();
  std::size_t written = 0;
  if (inWrite) {
    // With empty input the write end closes at once and the child reads end of file on its first
    // read.
    if (input.empty()) inWrite.reset();
    else setNonBlocking(inWrite.get());
  }
  if (outRead) setNonBlocking(outRead.get());
  if (errRead) setNonBlocking(errRead.get());

  const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  Fd exitFd = openExitFd(pid);
  int status = 0;
  bool reaped = false;

  for (;;) {
    int waitMs = -1;
    // With an exit descriptor, -1 lets poll wait until something happens. Without one the loop
    // wakes every 100 ms while pipes are open, and every 5 ms once they are closed, to try
    // waitpid.
    if (!exitFd) waitMs = (inWrite || outRead || errRead) ? kExitCheckMs : kExitPollMs;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        result.timedOut = true;
        break;
      }
      // duration_cast truncates, so left+1 lets the next round find the deadline passed instead of
      // spinning at 0. The 60 s cap keeps the value within int. Example: 250 ms left, no exit
      // descriptor and pipes open gives min(251, 100) = 100.
      long long cap = waitMs < 0 ? left + 1 : std::min<long long>(left + 1, waitMs);
      waitMs = static_cast<int>(std::min<long long>(cap, 60'000));
    }
    pollfd fds[4];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1, exitIdx = -1;
    if (inWrite) {
      inIdx = static_cast<int>(n);
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    if (outRead) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (errRead) {
      errIdx = static_cast<int>(n);
      fds[n++] = {errRead.get(), POLLIN, 0};
    }
    if (exitFd) {
      exitIdx = static_cast<int>(n);
      fds[n++] = {exitFd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Any other poll error ends the loop, and the blocking wait below still reaps the child.
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      // An error or hang-up on the write end means the child closed its input, so the rest of the
      // input is dropped.
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        inWrite.reset();
      } else {
        // A non-blocking write sends only what fits in the pipe; written carries the progress
        // across rounds.
        ssize_t w = ::write(inWrite.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) inWrite.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // EPIPE means a SIGPIPE was raised and held by the block; the guard is told so that it
          // takes the signal.
          if (errno == EPIPE) sigpipe.noteRaised();
          inWrite.reset();  // the child stopped reading; that is its business
        }
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents) appendAvailable(outRead, result.out);
    if (errIdx >= 0 && fds[errIdx].revents) appendAvailable(errRead, result.err);
    // Once the child is gone, everything it wrote is in the pipes: take it and stop,
    // even if a grandchild still holds them open.
    bool mayHaveExited = exitIdx >= 0 ? fds[exitIdx].revents != 0 : (ready == 0 || !(outRead || errRead));
    // With WNOHANG a wrong guess costs one call and the loop goes on.
    if (mayHaveExited && waitFor(pid, &status, WNOHANG) == pid) {
      reaped = true;
      if (outRead) appendAvailable(outRead, result.out);
      if (errRead) appendAvailable(errRead, result.err);
      break;
    }
  }

  // Our ends are closed before the blocking waitpid, which after a timeout or a poll error reaps
  // the child here.
  inWrite.reset();
  outRead.reset();
  errRead.reset();
  if (!reaped && waitFor(pid, &status, 0) == pid) reaped = true;
  // If waitpid failed, exitCode stays -1 and signal 0.
  if (reaped) fillStatus(result, status);
  return result;
}

}  // namespace platform::process

namespace platform::process {

// The input is a socket pair, so write can send with descriptors::sendNoSignal; the output is a
// pipe. Standard error goes to /dev/null, and Options.input, timeout and capture flags are not
// read.
std::expected<Child, std::string> Child::start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program to run"));

  int pair[2];
  if (!descriptors::openSocketPair(AF_UNIX, SOCK_STREAM, pair)) return std::unexpected("socketpair: " + errnoText(errno));
  Fd inOurs(pair[0]), inTheirs(pair[1]);
  Fd outRead, outWrite;
  if (!makePipe(outRead, outWrite)) return std::unexpected("pipe: " + errnoText(errno));
  // The child does not write into our input end.
  ::shutdown(inTheirs.get(), SHUT_WR);

  std::vector<std::string> args(argv);
  std::vector<char*> argp = cstrings(args);
  std::vector<std::string> envStrings = buildEnv(options);
  std::vector<char*> envp = cstrings(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inTheirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data())
               : posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Unlike run, the message is only the error text, without the program name.
  if (rc != 0) return std::unexpected(errnoText(rc));

  // Both of our ends are non-blocking, as write and read fall back to poll on EAGAIN.
  setNonBlocking(inOurs.get());
  setNonBlocking(outRead.get());
  Child child;
  child.pid_ = pid;
  child.in_ = inOurs.release();
  child.out_ = outRead.release();
  // -1 where there is no exit descriptor; wait then checks every kExitPollMs.
  child.exit_ = openExitFd(pid).release();
  return child;
}

// The moved-from object keeps pid -1 and no descriptors, so its destructor neither signals nor
// closes anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      exit_(std::exchange(other.exit_, -1)),
      exited_(std::exchange(other.exited_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // release first ends and reaps the child this object held, then takes the other's.
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    exit_ = std::exchange(other.exit_, -1);
    exited_ = std::exchange(other.exited_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  // terminate runs only for a child not yet known to have exited. It reaps first, so a child that
  // exited but was not yet reaped gets no signal.
  if (pid_ > 0 && !exited_) terminate();
  for (int* fd : {&in_, &out_, &exit_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

// Sends until all data is out. On EAGAIN it polls for space with the remaining time, at most 60 s
// per poll, then tries again. It returns false when input was closed, on a hard send error, or
// once the deadline has passed.
bool Child::write(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (in_ < 0) return false;
    ssize_t n = descriptors::sendNoSignal(in_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{in_, POLLOUT, 0};
    // A poll that times out is not an error; the loop sends again and then checks the deadline.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

Child::ReadStatus Child::awaitOutput(std::chrono::milliseconds limit, int wakeFd) {
  if (out_ < 0) return ReadStatus::end;
  // When wakeFd is -1 only the first entry is polled, because n is then 1.
  pollfd fds[2] = {{out_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t n = wakeFd >= 0 ? 2 : 1;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The wait is clamped to 0..60 s, and a timeout goes round again while more than 60 s was
    // left. Example: a 150 s limit polls for 60 s, 60 s, then about 30 s.
    int ready = ::poll(fds, n, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReadStatus::end;
    if (ready == 0) {
      if (left > 60'000) continue;
      return ReadStatus::timeout;
    }
    // The wake descriptor is checked first, so a wake wins over output that is ready at the same
    // moment.
    if (n == 2 && fds[1].revents) return ReadStatus::woken;
    // Readiness includes hang-up and errors, so data may mean that the next read finds end of
    // file.
    return ReadStatus::data;
  }
}

// One read of at most 64 KiB per call, appended to out. It returns end at end of file or on a read
// error.
Child::ReadStatus Child::read(std::string& out, std::chrono::milliseconds limit, int wakeFd) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto status = awaitOutput(std::max(left, std::chrono::milliseconds(0)), wakeFd);
    if (status != ReadStatus::data) return status;
    char buf[65536];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<std::size_t>(got));
      return ReadStatus::data;
    }
    // A readiness with nothing to read goes back to waiting with the remaining time; at zero,
    // awaitOutput reports timeout.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return ReadStatus::end;
  }
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// A cached exit is returned as it is. With no pid (moved from or released) a default Exit is
// returned without caching. block chooses between a blocking and a WNOHANG waitpid.
std::optional<Child::Exit> Child::reap(bool block) {
  if (exited_) return exited_;
  if (pid_ <= 0) return Exit{};
  int status = 0;
  const pid_t got = waitFor(pid_, &status, block ? 0 : WNOHANG);
  // ECHILD: someone else reaped it (or SIGCHLD is ignored); either way it is gone.
  if (got < 0 && errno == ECHILD) {
    exited_ = Exit{};
    return exited_;
  }
  // 0 under WNOHANG (still running) or any other error leaves the child unreaped.
  if (got != pid_) return std::nullopt;
  Exit e;
  if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  exited_ = e;
  return e;
}

// reap also returns an Exit on ECHILD and for an object without a pid, so running is false for
// both.
bool Child::running() { return !reap(false).has_value(); }

// Tries a non-blocking reap before each poll. With drainOutput, output is read into a buffer and
// dropped, so a child blocked on a full pipe can finish.
std::optional<Child::Exit> Child::wait(std::chrono::milliseconds limit, bool drainOutput) {
  const auto deadline = Clock::now() + limit;
  std::string sink;
  for (;;) {
    if (auto e = reap(false)) return e;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fds[2];
    nfds_t n = 0;
    if (exit_ >= 0) fds[n++] = {exit_, POLLIN, 0};
    const bool draining = drainOutput && out_ >= 0;
    if (draining) fds[n++] = {out_, POLLIN, 0};
    // Without an exit descriptor we look again every few milliseconds.
    const long long step = exit_ >= 0 ? left : std::min<long long>(left, kExitPollMs);
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(step, 60'000)));
    // After any poll error other than EINTR, one last non-blocking reap decides.
    if (ready < 0 && errno != EINTR) return reap(false);
    // When draining, the output entry was added last, so it is fds[n - 1].
    if (draining && ready > 0 && (fds[n - 1].revents & (POLLIN | POLLHUP))) {
      char buf[65536];
      ssize_t got = ::read(out_, buf, sizeof buf);
      // At end of output only the exit remains to wait for.
      if (got == 0) drainOutput = false;
    }
  }
}

Child::Exit Child::terminate(std::chrono::milliseconds grace) {
  if (auto e = reap(false)) return *e;
  ::kill(pid_, SIGTERM);
  if (auto e = wait(grace)) return *e;
  ::kill(pid_, SIGKILL);
  if (auto e = reap(true)) return *e;
  // Reached only if even the blocking reap failed; the default Exit has exitCode -1 and signal 0.
  return Exit{};
}

}  // namespace platform::process
