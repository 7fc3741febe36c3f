/*
 * Builds the shell command text that agent hooks run: /usr/bin/env sets the hook endpoint
 * variables, then starts the bridge executable with quoted arguments. The same text is recognised
 * later by splitting it into words again and comparing a regenerated copy. The file also keeps a
 * private executable copy of the bridge under the home folder, refreshed from a shipped copy found
 * beside the running executable. It reads and writes agents' JSON configuration files too. The
 * running-executable path can be overridden behind a mutex, and that path drives the bridge
 * search.
 */
#include "drover/src/agents/hook_manager.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "drover/src/agents/profiles.h"
#include "drover/src/data_dir.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/regular_file.h"
#include "platform/json_full.h"
#include "platform/json_numbers.h"
#include "platform/process.h"

namespace vireo_drover::agents::hook_manager {

namespace fs = std::filesystem;

namespace {

// Byte test for shell_quote; non-ASCII bytes, spaces and quotes all fail it, so any text holding
// them gets quoted.
bool is_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '=' || c == '_';
}

// Both objects are function-local statics, so they exist on first use; the mutex guards every read
// and write of the override below.
std::mutex& executable_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& executable_override() {
  static std::optional<fs::path> p;
  return p;
}

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change errno.
std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

std::expected<void, std::string> make_executable(const fs::path& path) {
  // 0755 lets the owner read, write and run the file, and lets group and others read and run it.
  if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(errno_text("chmod", path));
  return {};
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) safe = safe && is_safe(c);
  if (safe) return std::string(text);
  // Example: it's becomes 'it'\''s'. The quote closes the string, an escaped quote follows, then a
  // new string opens.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> endpoint_env_assignments(const hook_endpoint::Endpoint& endpoint) {
  // The port is a decimal number and never needs quoting; the socket path is quoted because it may
  // hold any character.
  return {"DROVER_HOOK_SOCKET=" + shell_quote(endpoint.socket_path),
          "DROVER_HOOK_PORT=" + std::to_string(endpoint.port)};
}

std::vector<std::string> bridge_command_parts(const fs::path& bridge, const std::vector<std::string>& args,
                                              const hook_endpoint::Endpoint& endpoint) {
  std::vector<std::string> parts{"/usr/bin/env"};
  for (auto& a : endpoint_env_assignments(endpoint)) parts.push_back(std::move(a));
  // env takes any operand holding "=" for one more assignment, quoted or not; a shell in
  // between starts such a path as the program itself.
  if (bridge.string().find('=') != std::string::npos) {
    // Example: a bridge at /a=b/drover-bridge with --source x gives nine words: env, the two
    // assignments, /bin/sh, -c, the quoted script, the bare path, --source and x. The path stays
    // bare because / and = are safe. This nine-word shape is what is_bridge_command looks for.
    parts.insert(parts.end(), {"/bin/sh", "-c", shell_quote("exec \"$0\" \"$@\"")});
  }
  parts.push_back(shell_quote(bridge.string()));
  for (const auto& a : args) parts.push_back(shell_quote(a));
  return parts;
}

std::string bridge_command(const fs::path& bridge, const std::vector<std::string>& args,
                           const hook_endpoint::Endpoint& endpoint) {
  // Parts are joined by one space each; is_bridge_command compares against this exact text, so
  // changing the separator changes what counts as a hub command.
  std::string out;
  for (const auto& part : bridge_command_parts(bridge, args, endpoint)) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

namespace {

// The words of a command as a shell splits what shell_quote writes: single-quoted stretches
// and backslash escapes. Other quoting is taken literally; the caller compares the text
// written back, so a misread only ever means "not ours".
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only the space character splits words, the one separator bridge_command writes; a tab stays
    // inside a word.
    if (c == ' ') {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the quote case so that '' still yields one empty word instead of nothing.
    in_word = true;
    if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      // An unclosed quote makes the whole text unreadable, and the caller treats nullopt as a
      // command that is not the hub's.
      if (close == std::string_view::npos) return std::nullopt;
      word += text.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '\\') {
      // A lone backslash at the very end also makes the text unreadable.
      if (++i == text.size()) return std::nullopt;
      word += text[i];
    } else {
      word += c;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

}  // namespace

bool is_bridge_command(std::string_view command) {
  constexpr std::string_view kSocket = "DROVER_HOOK_SOCKET=", kPort = "DROVER_HOOK_PORT=";
  auto words = shell_words(command);
  // At least six words are needed: env, the two assignments, the bridge path, --source and the
  // label.
  if (!words || words->size() < 6) return false;
  const auto& w = *words;
  if (w[0] != "/usr/bin/env" || !w[1].starts_with(kSocket) || !w[2].starts_with(kPort)) return false;
  auto port = hook_endpoint::parse_port(std::string_view(w[2]).substr(kPort.size()));
  if (!port) return false;
  // A bridge path holding "=" is started through /bin/sh -c (bridge_command_parts).
  const std::size_t at = w.size() == 9 && w[3] == "/bin/sh" ? 6 : 3;
  // Exactly three words must follow from the path on, so any extra argument is rejected.
  if (w.size() != at + 3 || w[at + 1] != "--source") return false;
  const fs::path bridge(w[at]);
  if (bridge.filename() != "drover-bridge") return false;
  const hook_endpoint::Endpoint endpoint{w[1].substr(kSocket.size()), *port};
  // Rebuilding the text from the parsed parts and comparing it rejects anything quoted or spaced
  // differently. Examples are a doubled space, or DROVER_HOOK_PORT='80', which splits to the same
  // words but regenerates without quotes.
  return bridge_command(bridge, {"--source", w[at + 2]}, endpoint) == command;
}

fs::path raw_bridge_binary_path() { return profiles::resolve_home_path(".drover/bin/drover-bridge"); }

std::optional<fs::path> running_executable() {
  {
    // The lock covers only the override check, so the platform lookup below runs without holding
    // it.
    std::lock_guard lock(executable_mutex());
    if (executable_override()) return executable_override();
  }
#ifdef __APPLE__
  std::uint32_t size = 0;
  // This first call has no buffer and only stores the needed size in size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  // Cuts the buffer at the first NUL so the path carries no trailing zero bytes.
  buf.resize(std::strlen(buf.c_str()));
  return fs::path(buf);
#else
  std::error_code ec;
  // /proc/self/exe links to the running binary; a failed read or an empty result gives nullopt.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
#endif
}

void set_running_executable_for_testing(std::optional<fs::path> path) {
  std::lock_guard lock(executable_mutex());
  executable_override() = std::move(path);
}

std::vector<fs::path> bridge_source_candidates() {
  std::vector<fs::path> out;
  auto exe = running_executable();
  if (!exe) return out;
  auto add = [&](const fs::path& p) {
    out.push_back(p);
    out.push_back(p);
  };
  // Example: an executable at /Apps/X.app/Contents/MacOS/drover gives
  // .../Contents/MacOS/drover-bridge and then /Apps/X.app/Contents/Resources/drover-bridge twice
  // over. The last two candidates coincide here, each still added twice.
  fs::path folder = exe->parent_path();
  if (folder.empty()) return out;
  add(folder / "drover-bridge");
  if (!folder.has_relative_path()) return out;  // the root has no parent
  fs::path parent = folder.parent_path();
  add(parent / "Resources" / "drover-bridge");
  if (!parent.has_relative_path()) return out;
  add(parent.parent_path() / "Contents" / "Resources" / "drover-bridge");
  return out;
}

std::optional<fs::path> find_source_bridge() {
  // Returns the first candidate that exists, in search order; only existence is checked, not
  // readability.
  for (const auto& c : bridge_source_candidates())
    if (platform::files::exists(c)) return c;
  return std::nullopt;
}

std::expected<fs::path, std::string> ensure_bridge_binary() {
  fs::path target = raw_bridge_binary_path();
  // The bin folder is made private before anything is copied into it; a failure stops here with
  // that step's message.
  if (auto folder = data_dir::ensure_private(target.parent_path()); !folder) return std::unexpected(folder.error());

  auto source = find_source_bridge();
  // With no shipped copy, an existing private copy is kept as it is and only made executable
  // again.
  if (!source) {
    if (platform::files::exists(target)) {
      if (auto ok = make_executable(target); !ok) return std::unexpected(ok.error());
      return target;
    }
    std::string msg = "Bridge binary not found. Searched: ";
    bool first = true;
    // The message lists the candidates as searched, so each place appears twice.
    for (const auto& c : bridge_source_candidates()) {
      if (!first) msg += ", ";
      msg += c.string();
      first = false;
    }
    return std::unexpected(msg);
  }

  auto shipped = platform::files::read(*source);
  auto current = platform::files::read(target);
  // Rewrites when the target is missing, unreadable or different; a byte-identical target is left
  // untouched.
  if (!shipped || !current || *shipped != *current) {
    if (!shipped) return std::unexpected("read " + source->string() + ": cannot read the file");
    // A new file renamed into place: hooks may be running the old one right now.
    if (auto ok = platform::files::writeAtomic(target, *shipped, 0755); !ok)
      return std::unexpected("copy " + source->string() + " to " + target.string() + ": " + ok.error());
  }
  // Runs even when nothing was copied, so executable bits removed since the last run are put back.
  if (auto ok = make_executable(target); !ok) return std::unexpected(ok.error());
  return target;
}

std::expected<nlohmann::json, std::string> read_json_config(const fs::path& path,
                                                           platform::agent_settings::BlankFile blank) {
  auto text = platform::files::readOrErrno(path);
  if (!text) {
    // A missing file reads as an empty object so an install can create it; any other read error
    // fails.
    if (text.error() == ENOENT) return nlohmann::json::object();
    return std::unexpected("cannot read " + path.string() + ": " + platform::files::readErrorText(text.error()));
  }
  // Blank text counts as an empty object only when the caller says the agent reads it that way;
  // otherwise it goes to the parser.
  if (blank == platform::agent_settings::BlankFile::emptyObject && platform::agent_settings::isBlank(*text))
    return nlohmann::json::object();
  auto parsed = platform::json::parseOrError(*text);
  if (!parsed) return std::unexpected(path.string() + " is not valid JSON: " + parsed.error());
  // Checked after parsing: valid JSON whose numbers would change on a rewrite is refused, so a
  // later write cannot alter values the agent reads.
  if (auto problem = platform::json::lossyNumber(*text)) return std::unexpected(path.string() + ": " + *problem);
  return std::move(*parsed);
}

std::string json_config_text(const nlohmann::json& value) { return platform::json::pretty(value); }

std::expected<void, std::string> write_json_config(const fs::path& path, const nlohmann::json& value) {
  std::error_code ec;
  // create_directories reports no error when the folder already exists; only a real failure stops
  // the write.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  return atomic_write(path, json_config_text(value));
}

std::expected<void, std::string> atomic_write(const fs::path& path, std::string_view bytes) {
  // Equal bytes return before the permission check, so a read-only file already holding this
  // content still succeeds.
  if (auto old = platform::files::read(path); old && *old == bytes) return {};
  // Its own words name the file already.
  if (auto writable = platform::files::ownerMayWrite(path); !writable) return writable;
  if (auto ok = platform::files::replaceKeepingMode(path, bytes); !ok)
    return std::unexpected("write " + path.string() + ": " + ok.error());
  return {};
}

}  // namespace vireo_drover::agents::hook_manager
