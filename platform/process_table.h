#pragma once
// What the system tells about other processes: the table of process ids, and
// for one process its executable path, command line, parent, real user id and terminal.
// Linux reads /proc; macOS uses sysctl and proc_pidpath. Callers take a
// `const ProcessTable&` (defaulting to `system()`) so that tests can feed
// fixed data or narrow the live table.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every process id the system lists (above 0); empty when the table cannot be read.
  virtual std::vector<pid_t> allPids() const = 0;
  // The executable's absolute path (invalid UTF-8 replaced), or nullopt when the
  // system reports none (gone, a kernel thread, or not ours to inspect).
  virtual std::optional<std::string> executablePath(pid_t pid) const = 0;
  virtual std::optional<pid_t> parentPid(pid_t pid) const = 0;
  virtual std::optional<uid_t> realUid(pid_t pid) const = 0;
  // Controlling terminal's device name without "/dev/" ("pts/3", "ttys001"); nullopt without one.
  virtual std::optional<std::string> terminal(pid_t pid) const = 0;
  // The arguments joined by single spaces (invalid UTF-8 replaced), as `ps -o command=`
  // shows them; nullopt when the system reports none.
  virtual std::optional<std::string> commandLine(pid_t pid) const { (void)pid; return std::nullopt; }
  // The command as a process listing names it: the executable's path when the system
  // reports one, else the short command name (a kernel thread, another user's process).
  virtual std::optional<std::string> command(pid_t pid) const { (void)pid; return std::nullopt; }
  // The process's environment, one "NAME=value" line per variable, each ended by a line
  // feed (entries that are empty, hold no "=" or are not valid UTF-8 are left out);
  // nullopt when it cannot be read or holds no such entry.
  virtual std::optional<std::string> environment(pid_t pid) const { (void)pid; return std::nullopt; }
  // When a running process started, as the system counts it, in decimal text that stays
  // the same for the life of the process and differs for a later process given the same
  // id: Linux, field 22 of /proc/PID/stat (clock ticks since boot); macOS, p_starttime of
  // kinfo_proc as microseconds since 1970. nullopt for a process that is gone or a zombie.
  virtual std::optional<std::string> startTime(pid_t pid) const { (void)pid; return std::nullopt; }

  // What startTime counts, so that a start time written elsewhere can be compared with it.
  enum class StartTimeUnit { ticksSinceBoot, microsecondsSince1970 };
#if defined(__APPLE__)
  static constexpr StartTimeUnit nativeStartTimeUnit = StartTimeUnit::microsecondsSince1970;
#else
  static constexpr StartTimeUnit nativeStartTimeUnit = StartTimeUnit::ticksSinceBoot;
#endif
  virtual StartTimeUnit startTimeUnit() const { return nativeStartTimeUnit; }

  // The live table of this machine.
  static const ProcessTable& system();
};

// A table of fixed entries, for tests. Unknown ids report nothing.
class FixedProcessTable : public ProcessTable {
 public:
  struct Entry {
    pid_t pid = 0;
    std::optional<std::string> executablePath;
    std::optional<pid_t> parentPid;
    std::optional<uid_t> realUid;
    std::optional<std::string> terminal;
    std::optional<std::string> commandLine;
    std::optional<std::string> command;
    std::optional<std::string> environment;
    std::optional<std::string> startTime;
  };

  FixedProcessTable() = default;
  explicit FixedProcessTable(const std::vector<Entry>& entries);
  void add(Entry entry);
  // The unit the entries' start times are in: this system's unless set.
  void setStartTimeUnit(StartTimeUnit unit) { startTimeUnit_ = unit; }

  std::vector<pid_t> allPids() const override;
  std::optional<std::string> executablePath(pid_t pid) const override;
  std::optional<pid_t> parentPid(pid_t pid) const override;
  std::optional<uid_t> realUid(pid_t pid) const override;
  std::optional<std::string> terminal(pid_t pid) const override;
  std::optional<std::string> commandLine(pid_t pid) const override;
  std::optional<std::string> command(pid_t pid) const override;
  std::optional<std::string> environment(pid_t pid) const override;
  std::optional<std::string> startTime(pid_t pid) const override;
  StartTimeUnit startTimeUnit() const override { return startTimeUnit_; }

 private:
  std::map<pid_t, Entry> entries_;
  StartTimeUnit startTimeUnit_ = nativeStartTimeUnit;
};

// The device name of a Linux tty_nr (the seventh field of /proc/PID/stat): "pts/3",
// "tty1", "ttyS0"; nullopt for no terminal or another kind of device.
std::optional<std::string> linuxTerminalName(long long ttyNr);

// The environment lines (see ProcessTable::environment) of NUL-separated entries.
std::optional<std::string> environmentLines(std::string_view entries);
// The environment in a KERN_PROCARGS2 buffer: a native 32-bit argument count, the
// executable path, NUL padding, the counted arguments (each followed by its NULs), then
// the environment entries. nullopt when the buffer is shorter than 4 bytes or holds none.
std::optional<std::string> procArgs2Environment(std::string_view buffer);

}  // namespace platform
