#pragma once
// Child processes from an argument vector (never a shell string).
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform::process {

struct Options {
  std::optional<std::string> input;                  // written to standard input, then closed;
                                                     // without it standard input is /dev/null
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed (SIGKILL) when it runs out
  std::optional<std::string> cwd;
  // Environment: the parent's, with these set (a nullopt value removes the variable).
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnv = false;  // start from an empty environment instead of the parent's
  bool captureOutput = true;  // false: the child shares our stdout and stderr
  bool mergeErrorIntoOutput = false;  // with captureOutput: one pipe for both, all of it in `out`
};

struct Result {
  int exitCode = -1;       // exit status when the child exited normally, else -1
  int signal = 0;          // the signal that ended it, else 0
  bool timedOut = false;
  std::string out;         // captured standard output
  std::string err;         // captured standard error
  bool ok() const { return exitCode == 0 && !timedOut; }
};

// Runs argv[0] (a path, or a name looked up in our PATH) and waits for it. Output is
// collected until the child exits (not until every grandchild lets go of the pipes).
// Fails only when the child cannot be started; the message names the reason.
// Safe to call from several threads; none of our descriptors reach the child.
std::expected<Result, std::string> run(const std::vector<std::string>& argv, const Options& options = {});

// A long-lived child whose standard input we write and whose standard output we read;
// its standard error goes to the null device. Its input is one end of a socket pair, so
// a write after the child has gone fails instead of raising SIGPIPE in the host. The
// output may be read on another thread than the one that writes and waits. Move-only;
// destroying a child that still runs ends it (SIGTERM, then SIGKILL) and reaps it.
class Child {
 public:
  struct Exit {
    int exitCode = -1;  // when it exited normally, else -1
    int signal = 0;     // the signal that ended it, else 0
  };
  enum class ReadStatus { data, end, timeout, woken };

  // Starts argv[0] (a path, or a name looked up in our PATH) with options.env, clearEnv
  // and cwd; the other options do not apply. Fails only when the child cannot be started.
  static std::expected<Child, std::string> start(const std::vector<std::string>& argv, const Options& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // All of data before the deadline; false when the child stopped reading or the deadline passed.
  bool write(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Waits up to `limit` for output and appends what there is. A readable wakeFd ends the wait.
  ReadStatus read(std::string& out, std::chrono::milliseconds limit, int wakeFd = -1);
  // Waits like `read` but takes nothing: `data` means output (or its end) is ready to read.
  ReadStatus awaitOutput(std::chrono::milliseconds limit, int wakeFd = -1);
  // The child reads end of file from here on.
  void closeInput();
  // False once the child has exited (it is then reaped).
  bool running();
  // Waits up to `limit` for the exit; with drainOutput the output is read and dropped
  // meanwhile, so that a child blocked on a full pipe can still finish.
  std::optional<Exit> wait(std::chrono::milliseconds limit, bool drainOutput = false);
  // SIGTERM, SIGKILL when it is still there after `grace`; reaps it.
  Exit terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  Child() = default;
  void release();
  std::optional<Exit> reap(bool block);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int exit_ = -1;  // readable when the child exits, where the system offers one
  std::optional<Exit> exited_;
};

}  // namespace platform::process
