/*
 * Builds AppleScript programs that bring an editor window, an iTerm2 session, a Ghostty terminal
 * or a Terminal tab to the front, and runs them through run_osascript. Each builder returns a
 * ScriptCall whose script is put together from the fixed fragments below plus "set name to item k
 * of argv" lines, while every caller-supplied value travels separately in args. The jump_* entry
 * points first normalise their inputs: the tty becomes a device path, the cwd loses trailing
 * slashes, and a folder name is split off. Only then do they pick a builder. For Ghostty, the
 * terminal's position is first looked up by matching the tty's number against the /dev/ptmx
 * descriptors that lsof lists for the first ghostty process; a directory-and-name search is the
 * fallback. from_script turns each run's outcome into a JumpResult.
 */
#include <algorithm>
#include <charconv>

#include "drover/src/terminal/jump.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace vireo_drover::terminal::jump {

namespace {

// Every value reaches a script as an argument: the script text is always one of the
// constants below, so nothing a hook payload carries is ever compiled.
std::string with_arguments(const std::vector<std::string>& set_lines, std::string_view body) {
  // The body is wrapped in a run handler so the values passed after the script show up as argv;
  // the set lines come first so every variable exists before the body reads it.
  std::string out = "on run argv\n";
  for (const auto& line : set_lines) out += line + "\n";
  out += body;
  out += "\nend run";
  return out;
}

// AppleScript lists count from 1, so item("targetTty", 2) gives "set targetTty to item 2 of argv".
std::string item(std::string_view name, std::size_t k) {
  return "set " + std::string(name) + " to item " + std::to_string(k) + " of argv";
}

// The trailing arguments from position k on, or the empty list when there are none.
std::string trailing_items(std::string_view name, std::size_t k, std::size_t count) {
  // With no trailing values the variable is set to the empty list, so the body's "contains" tests
  // just find nothing instead of reading a range past the end of argv. Example: three cwds after
  // one leading argument give "items 2 thru -1", which is exactly those three.
  if (count == 0) return "set " + std::string(name) + " to {}";
  return "set " + std::string(name) + " to items " + std::to_string(k) + " thru -1 of argv";
}

// Looks up the process by bundle id and returns quietly if there is none. Every window whose title
// contains the folder name is unminimized, and the one with the shortest such title is raised. So
// a title that is just the folder name wins over a longer one that merely contains it. Per-window
// errors are swallowed by try.
constexpr std::string_view kIdeWindowBody = R"(tell application "System Events"
    set matchingProcesses to application processes whose bundle identifier is targetBundleId
    if (count of matchingProcesses) is 0 then return
    set targetProcess to item 1 of matchingProcesses
    set frontmost of targetProcess to true
    set bestWindow to missing value
    set bestLen to 999999
    repeat with w in windows of targetProcess
        try
            set wName to name of w as text
            if wName contains targetFolderName then
                if value of attribute "AXMinimized" of w is true then
                    set value of attribute "AXMinimized" of w to false
                end if
                set wLen to count of wName
                if wLen < bestLen then
                    set bestWindow to w
                    set bestLen to wLen
                end if
            end if
        end try
    end repeat
    if bestWindow is not missing value then
        perform action "AXRaise" of bestWindow
    end if
end tell)";

// Unminimizes each window as it walks and selects the tab, session and window whose unique ID
// equals the argument, stopping at the first match.
constexpr std::string_view kItermSessionBody = R"(tell application "iTerm2"
    activate
    repeat with aWindow in windows
        try
            if miniaturized of aWindow then set miniaturized of aWindow to false
        end try
        repeat with aTab in tabs of aWindow
            repeat with aSession in sessions of aTab
                if unique ID of aSession is targetSessionId then
                    select aTab
                    select aSession
                    select aWindow
                    return
                end if
            end repeat
        end repeat
    end repeat
end tell)";

// The head, middle and tail form the session loop. The tty clause goes before the middle and the
// directory clause after it, so inside each session a tty match is tried before a directory match.
constexpr std::string_view kItermFrameHead = R"(tell application "iTerm2"
    activate
    repeat with aWindow in windows
        try
            if miniaturized of aWindow then set miniaturized of aWindow to false
        end try
        repeat with aTab in tabs of aWindow
            repeat with aSession in sessions of aTab
                )";
constexpr std::string_view kItermFrameMiddle = "\n                ";
constexpr std::string_view kItermFrameTail = R"(
            end repeat
        end repeat
    end repeat
end tell)";

// Matches with "contains" against the session's tty. An error reading one session is swallowed so
// the walk goes on.
constexpr std::string_view kItermTtyClause = R"(try
                    if tty of aSession contains targetTty then
                        select aTab
                        select aSession
                        select aWindow
                        return
                    end if
                end try)";

// A session matches on an exact session.path equal to the full directory, or on a path or name
// containing the folder name.
constexpr std::string_view kItermDirClause = R"(try
                    if variable named "session.path" of aSession is targetPath or path of aSession contains targetFolderName or name of aSession contains targetFolderName then
                        select aTab
                        select aSession
                        select aWindow
                        return
                    end if
                end try)";

// In each tab that has at least targetIndex terminals, looks at the terminal at that position. It
// is focused only if its working directory is one of the cwd spellings, and the script then
// returns "focused".
constexpr std::string_view kGhosttyIndexBody = R"(tell application "Ghostty"
    repeat with w in windows
        repeat with t in tabs of w
            if (count terminals of t) ≥ targetIndex then
                set term to terminal targetIndex of t
                try
                    if targetCwdList contains (working directory of term as text) then
                        focus term
                        activate
                        return "focused"
                    end if
                end try
            end if
        end repeat
    end repeat
end tell)";

// Collects terminals whose working directory is one of the spellings; if there are none, it
// collects those whose name contains the folder (skipped when the folder is empty). Among the
// matches it prefers one whose name contains the agent type, otherwise it focuses the first match.
// Afterwards it activates the app and unminimizes every Ghostty window through System Events,
// inside try so an error there does not fail the script.
constexpr std::string_view kGhosttyGeneralBody = R"(tell application "Ghostty"
    set targetCwds to targetCwdList
    set targetFolder to targetFolderArg
    set targetSource to targetSourceArg
    set matches to {}
    repeat with term in terminals
        try
            if targetCwds contains (working directory of term as text) then
                set end of matches to term
            end if
        end try
    end repeat
    if (count of matches) = 0 then
        repeat with term in terminals
            try
                set termName to (name of term as text)
                if targetFolder is not "" and termName contains targetFolder then
                    set end of matches to term
                end if
            end try
        end repeat
    end if
    if targetSource is not "" then
        repeat with term in matches
            try
                if name of term contains targetSource then
                    focus term
                    activate
                    return "focused"
                end if
            end try
        end repeat
    end if
    if (count of matches) > 0 then
        focus (item 1 of matches)
    end if
    activate
end tell
try
    tell application "System Events"
        tell process "Ghostty"
            set frontmost to true
            repeat with w in windows
                try
                    if value of attribute "AXMinimized" of w is true then
                        set value of attribute "AXMinimized" of w to false
                    end if
                end try
            end repeat
        end tell
    end tell
end try)";

// Copies arguments 1 and 2 into targetTty and targetDir, activates Terminal, and unminimizes each
// window before the inserted blocks search its tabs.
constexpr std::string_view kTerminalHead = R"(tell application "Terminal"
    set targetTty to targetTtyArg
    set targetDir to targetDirArg
    set found to false
    activate
    repeat with aWindow in windows
        try
            if miniaturized of aWindow then set miniaturized of aWindow to false
        end try
        )";
constexpr std::string_view kTerminalMiddle = "\n        ";
// The outer loop ends once a block sets found. If nothing was found, the first minimized window is
// restored and brought to index 1.
constexpr std::string_view kTerminalTail = R"(
        if found then exit repeat
    end repeat
    if not found then
        repeat with aWindow in windows
            try
                if miniaturized of aWindow then
                    set miniaturized of aWindow to false
                    set index of aWindow to 1
                    exit repeat
                end if
            end try
        end repeat
    end if
end tell
try
    tell application "System Events"
        tell process "Terminal"
            set frontmost to true
            repeat with w in windows
                try
                    if value of attribute "AXMinimized" of w is true then
                        set value of attribute "AXMinimized" of w to false
                    end if
                end try
            end repeat
        end tell
    end tell
end try)";

// Compares the tab's tty with "is", so targetTty must be in the same device-path form Terminal
// reports. A match selects the tab, moves the window to the front and sets found.
constexpr std::string_view kTerminalTtyBlock = R"(if not found and targetTty is not "" then
            repeat with aTab in tabs of aWindow
                try
                    if tty of aTab is targetTty then
                        if miniaturized of aWindow then set miniaturized of aWindow to false
                        set selected tab of aWindow to aTab
                        set index of aWindow to 1
                        set found to true
                        exit repeat
                    end if
                end try
            end repeat
        end if)";

// Matches on the tab's name or custom title containing the folder name.
constexpr std::string_view kTerminalFolderBlock = R"(if not found and targetDir is not "" then
            repeat with aTab in tabs of aWindow
                try
                    if (name of aTab as text) contains targetDir or custom title of aTab contains targetDir then
                        if miniaturized of aWindow then set miniaturized of aWindow to false
                        set selected tab of aWindow to aTab
                        set index of aWindow to 1
                        set found to true
                        exit repeat
                    end if
                end try
            end repeat
        end if)";

// Plain activations, used when there is nothing to search for.
constexpr std::string_view kActivateIterm = R"(tell application "iTerm2" to activate)";
constexpr std::string_view kActivateGhostty = R"(tell application "Ghostty" to activate)";

// The digit check rejects an empty string, a sign after "+" and leading spaces. from_chars then
// rejects overflow past 4294967295 and any trailing text. Example: "+12" gives 12, "12u" gives
// nullopt.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The six C-locale whitespace characters, tested directly so the result does not depend on the
// locale.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of whitespace and drops empty pieces. The views point into line, so line must
// outlive them.
std::vector<std::string_view> ascii_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Success maps to focused; a failure carries the script's error text.
JumpResult from_script(const std::expected<void, std::string>& r) {
  return r ? JumpResult::focused() : JumpResult::failed(r.error());
}

std::expected<void, std::string> run_call(const ScriptCall& call) { return run_osascript(call.script, call.args); }

// Ghostty's directory spellings without trailing "/" (a lone "/" becomes empty).
std::vector<std::string> ghostty_cwds(std::string_view cwd) {
  std::vector<std::string> out;
  // Each spelling loses its trailing slashes, so "/a/b/" becomes "/a/b". Spellings that end up
  // equal are both kept.
  for (std::string v : cwd_variants(cwd)) {
    while (!v.empty() && v.back() == '/') v.pop_back();
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// Trims the text, strips trailing "/" and "\", and keeps what follows the last separator.
// Examples: "/Users/x/proj/" gives "proj", "proj" stays "proj", and "/" gives "".
std::string folder_name_of(std::string_view cwd) {
  std::string t = platform::text::trim(cwd);
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.pop_back();
  const std::size_t sep = t.find_last_of("/\\");
  return sep == std::string::npos ? t : t.substr(sep + 1);
}

// The bundle id is argument 1 and the folder name is argument 2.
ScriptCall ide_window_script(std::string_view bundle_id, std::string_view folder) {
  return {with_arguments({item("targetBundleId", 1), item("targetFolderName", 2)}, kIdeWindowBody),
          {std::string(bundle_id), std::string(folder)}};
}

ScriptCall iterm_session_script(std::string_view unique_id) {
  return {with_arguments({item("targetSessionId", 1)}, kItermSessionBody), {std::string(unique_id)}};
}

// Argument positions depend on which inputs are present; args.size() right after each push is that
// value's 1-based position. With only a tty, targetTty is 1. With only a directory, targetPath is
// 1 and targetFolderName is 2. With both, they are 1, 2 and 3.
ScriptCall iterm_tty_or_cwd_script(const std::optional<std::string>& dev_path,
                                   const std::optional<std::pair<std::string, std::string>>& dir_and_folder) {
  ScriptCall call;
  std::vector<std::string> sets;
  if (dev_path) {
    call.args.push_back(*dev_path);
    sets.push_back(item("targetTty", call.args.size()));
  }
  if (dir_and_folder) {
    call.args.push_back(dir_and_folder->first);
    sets.push_back(item("targetPath", call.args.size()));
    call.args.push_back(dir_and_folder->second);
    sets.push_back(item("targetFolderName", call.args.size()));
  }
  std::string body(kItermFrameHead);
  if (dev_path) body += kItermTtyClause;
  body += kItermFrameMiddle;
  if (dir_and_folder) body += kItermDirClause;
  body += kItermFrameTail;
  call.script = with_arguments(sets, body);
  return call;
}

// The index goes first and is converted with "as integer"; the cwds follow from position 2.
// Example: index 3 with cwds {"/a","/b"} gives args {"3","/a","/b"}.
ScriptCall ghostty_index_script(std::uint32_t index, const std::vector<std::string>& cwds) {
  ScriptCall call;
  call.args.push_back(std::to_string(index));
  call.args.insert(call.args.end(), cwds.begin(), cwds.end());
  call.script = with_arguments(
      {"set targetIndex to (item 1 of argv) as integer", trailing_items("targetCwdList", 2, cwds.size())},
      kGhosttyIndexBody);
  return call;
}

// Folder is argument 1, agent type is argument 2 and the cwds follow from 3. An empty folder or
// agent string turns off that step, because the script tests 'is not ""'.
ScriptCall ghostty_general_script(const std::vector<std::string>& cwds, std::string_view folder,
                                  std::string_view agent_type) {
  ScriptCall call;
  call.args = {std::string(folder), std::string(agent_type)};
  call.args.insert(call.args.end(), cwds.begin(), cwds.end());
  call.script = with_arguments({item("targetFolderArg", 1), item("targetSourceArg", 2),
                                trailing_items("targetCwdList", 3, cwds.size())},
                               kGhosttyGeneralBody);
  return call;
}

// The tty and folder are always passed as arguments 1 and 2, even when their blocks are left out,
// so the set lines never change.
ScriptCall terminal_app_script(std::string_view dev_path, std::string_view folder, bool tty_block, bool folder_block) {
  std::string body(kTerminalHead);
  if (tty_block) body += kTerminalTtyBlock;
  body += kTerminalMiddle;
  if (folder_block) body += kTerminalFolderBlock;
  body += kTerminalTail;
  return {with_arguments({item("targetTtyArg", 1), item("targetDirArg", 2)}, body),
          {std::string(dev_path), std::string(folder)}};
}

// Keeps only lsof rows that mention /dev/ptmx and have at least six fields. It reads the
// descriptor from field 3 with its trailing mode letters removed, and the minor number from field
// 5, between the first comma and the next one. Example: "17u" and "15,3" give (17, 3). The stable
// sort by descriptor keeps rows with equal descriptors in their listed order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> ptmx_entries(std::string_view lsof_output) {
  const std::string text = platform::text::sanitizeUtf8(lsof_output);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + i, nl - i);
    // Moving past a final line with no newline ends the loop.
    i = nl + 1;
    if (line.find("/dev/ptmx") == std::string_view::npos) continue;
    auto fields = ascii_fields(line);
    if (fields.size() < 6) continue;
    std::string_view fd = fields[3];
    while (!fd.empty() && ((fd.back() >= 'a' && fd.back() <= 'z') || (fd.back() >= 'A' && fd.back() <= 'Z')))
      fd.remove_suffix(1);
    auto descriptor = read_u32(fd);
    const std::string_view device = fields[5];
    const std::size_t comma = device.find(',');
    if (!descriptor || comma == std::string_view::npos) continue;
    std::string_view minor_text = device.substr(comma + 1);
    minor_text = minor_text.substr(0, minor_text.find(','));
    auto minor = read_u32(minor_text);
    if (!minor) continue;
    out.emplace_back(*descriptor, *minor);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Only device paths of the form /dev/ttysN count; N is what follows the 9-character prefix. The
// result is the 1-based position, in descriptor order, of the first ptmx entry whose minor number
// equals N. Example: /dev/ttys004 gives N 4, and entries [(12,2),(17,4)] give 2.
std::optional<std::uint32_t> ghostty_terminal_index(std::string_view tty, std::string_view lsof_output) {
  const std::string dev = tty_to_dev_path(tty);
  if (!dev.starts_with("/dev/ttys")) return std::nullopt;
  auto m = read_u32(std::string_view(dev).substr(9));
  if (!m) return std::nullopt;
  const auto entries = ptmx_entries(lsof_output);
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (entries[k].second == *m) return static_cast<std::uint32_t>(k + 1);
  return std::nullopt;
}

// The app is activated by bundle id first, with an empty id when none is given. Without a folder
// name, that activation alone decides the result. With a folder name, either the activation or the
// window script succeeding counts as focused; otherwise the script's error is reported.
JumpResult jump_to_ide_window(const std::optional<std::string>& bundle_id, const std::optional<std::string>& cwd) {
  const auto activated = activate_bundle(bundle_id.value_or(""));
  const std::string folder = cwd ? folder_name_of(*cwd) : std::string();
  if (folder.empty()) return from_script(activated);
  auto script = run_call(ide_window_script(bundle_id.value_or(""), folder));
  if (script || activated) return JumpResult::focused();
  return JumpResult::failed(script.error());
}

JumpResult jump_iterm_by_session(const std::optional<std::string>& session_id) {
  std::string_view id = session_id ? std::string_view(*session_id) : std::string_view();
  // Everything up to the last ":" is dropped, so "w0t1p0:ABC" searches for "ABC". A missing id
  // searches for the empty string.
  if (const std::size_t colon = id.rfind(':'); colon != std::string_view::npos) id.remove_prefix(colon + 1);
  return from_script(run_call(iterm_session_script(id)));
}

JumpResult jump_iterm_by_tty_or_cwd(const std::optional<std::string>& tty, const std::optional<std::string>& cwd) {
  std::optional<std::string> dev;
  if (tty) dev = tty_to_dev_path(*tty);
  std::optional<std::pair<std::string, std::string>> dir;
  // Trailing slashes are removed from the full path so it can equal session.path exactly; the
  // folder name is taken from the original cwd.
  if (cwd) {
    std::string path = *cwd;
    while (!path.empty() && path.back() == '/') path.pop_back();
    dir.emplace(std::move(path), folder_name_of(*cwd));
  }
  // With neither a tty nor a cwd there is nothing to match, so iTerm2 is only activated.
  if (!dev && !dir) return from_script(run_osascript(kActivateIterm));
  return from_script(run_call(iterm_tty_or_cwd_script(dev, dir)));
}

JumpResult jump_ghostty(const std::optional<std::string>& cwd, const std::optional<std::string>& tty,
                        const std::optional<std::string>& agent_type) {
  (void)run_osascript(kActivateGhostty);
  if (!cwd || cwd->empty()) return JumpResult::focused();
  const auto cwds = ghostty_cwds(*cwd);
  std::string folder = folder_name_of(*cwd);
  // When the cwd has no folder name, for example "/", the whole cwd is used as the name to search
  // for.
  if (folder.empty()) folder = *cwd;
  const std::string agent = agent_type.value_or("");

  std::optional<std::uint32_t> index;
  // The position lookup is tried only for a /dev/ttysN tty. It takes the first pid printed by
  // "pgrep -x ghostty" and lists that process's open files with lsof.
  if (tty && !tty->empty()) {
    const std::string dev = tty_to_dev_path(*tty);
    if (dev.starts_with("/dev/ttys") && read_u32(std::string_view(dev).substr(9))) {
      auto pgrep = run_command({platform::tools::path("pgrep"), "-x", "ghostty"});
      if (pgrep) {
        const std::string out = platform::text::sanitizeUtf8(pgrep->out);
        const std::string first = platform::text::trim(std::string_view(out).substr(0, out.find('\n')));
        if (!first.empty()) {
          auto lsof = run_command({platform::tools::path("lsof"), "-p", first});
          if (lsof) index = ghostty_terminal_index(*tty, lsof->out);
        }
      }
    }
  }
  // The index script runs first. The general search runs only when there is no index or run_call
  // reports failure, and its outcome is the result.
  if (index && run_call(ghostty_index_script(*index, cwds))) return JumpResult::focused();
  return from_script(run_call(ghostty_general_script(cwds, folder, agent)));
}

JumpResult jump_terminal_app(const std::optional<std::string>& tty, const std::optional<std::string>& cwd) {
  const bool has_tty = tty && !tty->empty();
  const std::string dev = has_tty ? tty_to_dev_path(*tty) : std::string();
  const std::string folder = cwd ? folder_name_of(*cwd) : std::string();
  // Each Terminal block is included only when its value is non-empty, so an empty tty or folder
  // never matches every tab.
  return from_script(run_call(terminal_app_script(dev, folder, has_tty, !folder.empty())));
}

}  // namespace vireo_drover::terminal::jump
