/*
 * Answers questions about processes through the ProcessTable interface. SystemTable reads the live
 * system: on macOS through sysctl KERN_PROC, libproc and KERN_PROCARGS2, elsewhere through the
 * files under /proc/PID. Each query takes a pid and returns nullopt when the process or the field
 * cannot be read, and text from other processes is passed through text::sanitizeUtf8 or kept only
 * when it is valid UTF-8. linuxTerminalName, environmentLines and procArgs2Environment are pure
 * parsers of the raw data, and FixedProcessTable answers the same queries from a map of given
 * entries.
 */
#include "platform/process_table.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <climits>
#include <string_view>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"

#if defined(__APPLE__)
#include <cstdlib>
#include <cstring>
#include <libproc.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#else
#include <dirent.h>
#endif

namespace platform {

namespace {

// The whole text must be the number: from_chars takes no leading "+" or blank, so "12a" and " 12"
// fail, and so does a value too large for Int.
template <class Int>
std::optional<Int> parseInt(std::string_view s) {
  Int value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

#if defined(__APPLE__)

// One kinfo_proc record for pid; a returned size of 0 means no such process.
std::optional<kinfo_proc> info(pid_t pid) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc kp{};
  size_t size = sizeof kp;
  if (sysctl(mib, 4, &kp, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return kp;
}

class SystemTable final : public ProcessTable {
 public:
  // The first sysctl asks only for the size, and the second fills the buffer.
  std::vector<pid_t> allPids() const override {
    int mib[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    size_t size = 0;
    if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
    // The table may grow between the two calls.
    size += size / 8;
    // One more record on top of the eighth added above. The second call reports the bytes it
    // filled, so the loop below counts only those records.
    std::vector<kinfo_proc> procs(size / sizeof(kinfo_proc) + 1);
    size = procs.size() * sizeof(kinfo_proc);
    if (sysctl(mib, 3, procs.data(), &size, nullptr, 0) != 0) return {};
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < size / sizeof(kinfo_proc); ++i) {
      // Entries with pid 0 are left out, matching the Linux table, which lists only positive pids.
      if (procs[i].kp_proc.p_pid > 0) pids.push_back(procs[i].kp_proc.p_pid);
    }
    return pids;
  }

  std::optional<std::string> executablePath(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    char buf[PROC_PIDPATHINFO_MAXSIZE] = {};
    if (proc_pidpath(pid, buf, sizeof buf) <= 0) return std::nullopt;
    std::string path(buf);
    if (path.empty()) return std::nullopt;
    return text::sanitizeUtf8(path);
  }

  std::optional<pid_t> parentPid(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto kp = info(pid);
    if (!kp) return std::nullopt;
    return kp->kp_eproc.e_ppid;
  }

  std::optional<uid_t> realUid(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto kp = info(pid);
    if (!kp) return std::nullopt;
    return kp->kp_eproc.e_pcred.p_ruid;
  }

  std::optional<std::string> terminal(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto kp = info(pid);
    if (!kp || kp->kp_eproc.e_tdev == NODEV) return std::nullopt;
    const char* name = devname(kp->kp_eproc.e_tdev, S_IFCHR);
    if (!name || !*name || std::string_view(name) == "??") return std::nullopt;
    return std::string(name);
  }

  std::optional<std::string> commandLine(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    size_t size = 0;
    // A buffer no larger than argc holds no path or arguments.
    if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size <= sizeof(int)) return std::nullopt;
    std::string buf(size, '\0');
    if (sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size <= sizeof(int)) return std::nullopt;
    buf.resize(size);
    int argc = 0;
    std::memcpy(&argc, buf.data(), sizeof argc);
    // argc, the executable path, NUL padding, then argc NUL-terminated arguments.
    std::size_t at = buf.find('\0', sizeof argc);
    if (at == std::string::npos) return std::nullopt;
    // Skips the NUL padding after the executable path to reach the first argument.
    at = buf.find_first_not_of('\0', at);
    std::vector<std::string> args;
    // Stops after argc arguments, since the environment strings follow in the same buffer.
    while (at != std::string::npos && at < buf.size() && static_cast<int>(args.size()) < argc) {
      auto end = buf.find('\0', at);
      if (end == std::string::npos) end = buf.size();
      args.push_back(buf.substr(at, end - at));
      at = end + 1;
    }
    if (args.empty()) return std::nullopt;
    // Joined with single spaces, so an argument that holds a space cannot be told apart from two
    // arguments.
    return text::sanitizeUtf8(text::join(args, " "));
  }

  std::optional<std::string> command(pid_t pid) const override {
    // The executable path wins; p_comm is the fallback and may fill its array with no NUL, so
    // strnlen bounds it.
    if (auto path = executablePath(pid)) return path;
    auto kp = info(pid);
    if (!kp || kp->kp_proc.p_comm[0] == '\0') return std::nullopt;
    return text::sanitizeUtf8(std::string_view(kp->kp_proc.p_comm, strnlen(kp->kp_proc.p_comm, sizeof kp->kp_proc.p_comm)));
  }

  std::optional<std::string> environment(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    // One call with a fixed 256 KiB buffer, and the result is cut to the size sysctl reports.
    constexpr std::size_t kArgBytes = 262144;
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    std::string buf(kArgBytes, '\0');
    size_t size = buf.size();
    if (sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) return std::nullopt;
    buf.resize(std::min(size, kArgBytes));
    return procArgs2Environment(buf);
  }

  std::optional<std::string> startTime(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto kp = info(pid);
    // A zombie gives no start time. The value is microseconds as decimal text: 10 s and 5 µs give
    // "10000005".
    if (!kp || kp->kp_proc.p_stat == SZOMB) return std::nullopt;
    const timeval& t = kp->kp_proc.p_starttime;
    return std::to_string(static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec);
  }
};

#else

std::string procPath(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The fields of /proc/PID/stat after the command name, which may itself hold blanks and parentheses.
std::vector<std::string_view> statFields(const std::string& stat) {
  // The last ")" is used because the command name may itself hold ")". For "12 (a) b) S 1 ..." the
  // fields begin at "S".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string_view> fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;  // [0] state, [1] ppid, [2] pgrp, [3] session, [4] tty_nr
}

std::optional<std::string> statOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return files::read(procPath(pid, "stat"));
}

class SystemTable final : public ProcessTable {
 public:
  std::vector<pid_t> allPids() const override {
    DIR* dir = opendir("/proc");
    if (!dir) return {};
    std::vector<pid_t> pids;
    while (dirent* e = readdir(dir)) {
      // readdir also lists ".", ".." and other names that are not numbers, which parseInt rejects.
      auto pid = parseInt<pid_t>(e->d_name);
      if (pid && *pid > 0) pids.push_back(*pid);
    }
    closedir(dir);
    return pids;
  }

  std::optional<std::string> executablePath(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    char buf[PATH_MAX];
    ssize_t n = readlink(procPath(pid, "exe").c_str(), buf, sizeof buf);
    // A result that fills the whole buffer may be cut short, so it is rejected.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return text::sanitizeUtf8(std::string_view(buf, static_cast<std::size_t>(n)));
  }

  std::optional<pid_t> parentPid(pid_t pid) const override {
    auto stat = statOf(pid);
    if (!stat) return std::nullopt;
    auto fields = statFields(*stat);
    if (fields.size() < 2) return std::nullopt;
    return parseInt<pid_t>(fields[1]);
  }

  std::optional<uid_t> realUid(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto status = files::read(procPath(pid, "status"));
    if (!status) return std::nullopt;
    // The newline before "Uid:" limits the match to the start of a line after the first.
    // remove_prefix(at + 5) skips those five characters, and the first number after them is the
    // real uid.
    auto at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest(*status);
    rest.remove_prefix(at + 5);
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    return parseInt<uid_t>(rest.substr(0, rest.find_first_of(" \t\n")));
  }

  std::optional<std::string> terminal(pid_t pid) const override {
    auto stat = statOf(pid);
    if (!stat) return std::nullopt;
    auto fields = statFields(*stat);
    if (fields.size() < 5) return std::nullopt;
    // A tty_nr of 0 (no terminal) gives nullopt in linuxTerminalName.
    auto tty = parseInt<long long>(fields[4]);
    if (!tty) return std::nullopt;
    return linuxTerminalName(*tty);
  }

  std::optional<std::string> commandLine(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto raw = files::read(procPath(pid, "cmdline"));
    if (!raw || raw->empty()) return std::nullopt;
    while (!raw->empty() && raw->back() == '\0') raw->pop_back();
    for (char& c : *raw) {
      if (c == '\0') c = ' ';
    }
    return text::sanitizeUtf8(*raw);
  }

  std::optional<std::string> command(pid_t pid) const override {
    if (auto path = executablePath(pid)) return path;
    if (pid <= 0) return std::nullopt;
    auto comm = files::read(procPath(pid, "comm"));
    if (!comm) return std::nullopt;
    // The kernel ends comm with a newline, removed here.
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (comm->empty()) return std::nullopt;
    return text::sanitizeUtf8(*comm);
  }

  std::optional<std::string> environment(pid_t pid) const override {
    if (pid <= 0) return std::nullopt;
    auto raw = files::read(procPath(pid, "environ"));
    if (!raw) return std::nullopt;
    return environmentLines(*raw);
  }

  std::optional<std::string> startTime(pid_t pid) const override {
    auto stat = statOf(pid);
    if (!stat) return std::nullopt;
    auto fields = statFields(*stat);
    // fields[0] is the state (field 3), so field 22 is fields[19].
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    // The value is passed on as text, without conversion, once it proves to be a whole number;
    // zombie (Z) and dead (X) processes give nullopt.
    if (!parseInt<unsigned long long>(fields[19])) return std::nullopt;
    return std::string(fields[19]);
  }
};

#endif

}  // namespace

// Decodes a Linux device number: major from bits 8 to 19, minor from bits 0 to 7 plus bits 20 and
// up. Example: 34817 (0x8801) gives major 136 and minor 1, so "pts/1"; major 4 with minor 65 gives
// "ttyS1".
std::optional<std::string> linuxTerminalName(long long ttyNr) {
  if (ttyNr <= 0) return std::nullopt;
  const auto dev = static_cast<unsigned long long>(ttyNr);
  const unsigned major = static_cast<unsigned>((dev >> 8) & 0xfff);
  const unsigned minor = static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00));
  // Unix98 pseudo-terminals use majors 136 to 143; the virtual consoles and serial lines major 4.
  if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
  if (major == 4) return minor < 64 ? "tty" + std::to_string(minor) : "ttyS" + std::to_string(minor - 64);
  return std::nullopt;
}

// Splits on NUL and keeps each piece that holds "=" and is valid UTF-8, one per line, each ending
// in "\n"; nullopt when nothing is kept.
std::optional<std::string> environmentLines(std::string_view entries) {
  std::string out;
  std::size_t i = 0;
  while (i < entries.size()) {
    std::size_t end = entries.find('\0', i);
    if (end == std::string_view::npos) end = entries.size();
    std::string_view piece = entries.substr(i, end - i);
    i = end + 1;
    if (piece.empty() || piece.find('=') == std::string_view::npos || !text::isValidUtf8(piece)) continue;
    out.append(piece);
    out.push_back('\n');
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Layout: a 32-bit argc in host byte order, the executable path, NUL padding, then argc arguments,
// then the environment. skipEntry passes one string and every NUL after it.
std::optional<std::string> procArgs2Environment(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  std::int32_t argc = 0;
  std::memcpy(&argc, buffer.data(), sizeof argc);
  std::size_t at = 4;
  auto skipEntry = [&] {
    while (at < buffer.size() && buffer[at] != '\0') ++at;
    while (at < buffer.size() && buffer[at] == '\0') ++at;
  };
  skipEntry();  // the executable path and its padding
  for (std::int32_t k = 0; k < argc && at < buffer.size(); ++k) skipEntry();
  // Nothing left after the arguments means no environment.
  if (at >= buffer.size()) return std::nullopt;
  return environmentLines(buffer.substr(at));
}

const ProcessTable& ProcessTable::system() {
  // A function-local static is built once, on first call, and its setup is thread-safe.
  static const SystemTable table;
  return table;
}

FixedProcessTable::FixedProcessTable(const std::vector<Entry>& entries) {
  for (const auto& e : entries) add(e);
}

// An entry for a pid that is already there replaces it, so in the constructor the last duplicate
// wins.
void FixedProcessTable::add(Entry entry) { entries_[entry.pid] = std::move(entry); }

std::vector<pid_t> FixedProcessTable::allPids() const {
  std::vector<pid_t> pids;
  for (const auto& [pid, e] : entries_) {
    // Entries with pid 0 or below can still be looked up but are not listed.
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::optional<std::string> FixedProcessTable::executablePath(pid_t pid) const {
  auto it = entries_.find(pid);
  // An unknown pid and an entry whose field is unset both give nullopt.
  return it == entries_.end() ? std::nullopt : it->second.executablePath;
}

std::optional<pid_t> FixedProcessTable::parentPid(pid_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::nullopt : it->second.parentPid;
}

std::optional<uid_t> FixedProcessTable::realUid(pid_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::nullopt : it->second.realUid;
}

std::optional<std::string> FixedProcessTable::terminal(pid_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::nullopt : it->second.terminal;
}

std::optional<std::string> FixedProcessTable::commandLine(pid_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::nullopt : it->second.commandLine;
}

std::optional<std::string> FixedProcessTable::command(pid_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::nullopt : it->second.command;
}

std::optional<std::string> FixedProcessTable::environment(pid_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::nullopt : it->second.environment;
}

std::optional<std::string> FixedProcessTable::startTime(pid_t pid) const {
  auto it = entries_.find(pid);
  return it == entries_.end() ? std::nullopt : it->second.startTime;
}

}  // namespace platform
