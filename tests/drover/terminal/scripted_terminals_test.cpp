/*
 * Checks the AppleScript texts that the jump module builds for each target application against
 * golden texts, then runs the jump functions against FakeTool scripts for open, osascript, pgrep
 * and lsof, inspecting the calls each one recorded. script() builds a golden text: a list of "set"
 * lines and indented rows wrapped in an "on run argv" handler. Row tables with empty placeholder
 * rows are filled with optional clauses by splice(). Pure tests also cover folder-name extraction
 * and the lsof-based terminal index. The Scripted fixture routes tool lookups to the fakes for
 * each test and resets the lookup afterwards.
 */
#include <gtest/gtest.h>

#include "drover/src/terminal/jump.h"
#include "platform/tools.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/test_support.h"

namespace scripted_terminals_test {

using namespace vireo_drover::terminal;
using namespace vireo_drover::terminal::jump;
using terminal_fakes::FakeTool;
using Rows = std::vector<std::pair<int, std::string>>;

// Lines of the given indent and text, joined by line feeds, inside the argument handler.
std::string script(const std::vector<std::string>& sets, const Rows& rows) {
  // The set lines come first, each ending in a line feed, so the first row follows directly. For
  // example, script({"set a to item 1 of argv"}, {{4, "x"}}) gives "on run argv\nset a to item 1
  // of argv\n    x\nend run".
  std::string out = "on run argv\n";
  for (const auto& s : sets) out += s + "\n";
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Rows are separated by a line feed but none follows the last row; the closing line adds its
    // own. With no rows at all, an empty line comes before "end run".
    if (k) out += "\n";
    // The indent is written as that many spaces. An empty placeholder row that is never spliced
    // still emits its spaces, so a script without an optional clause keeps a whitespace-only line
    // there.
    out += std::string(static_cast<std::size_t>(rows[k].first), ' ') + rows[k].second;
  }
  return out + "\nend run";
}

// Rows with the row at `at` (an empty placeholder) replaced by `insert` (or left empty).
Rows splice(Rows rows, std::size_t at, const Rows& insert) {
  // With an empty insert, the placeholder row stays in place, which is how the expected text for a
  // disabled clause is produced.
  if (insert.empty()) return rows;
  // Erasing then inserting at the same index only shifts rows after `at`. Nested splices therefore
  // fill the higher placeholder first, so the lower index stays valid.
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
  return rows;
}

// The expected IDE body picks, among the windows whose name contains the folder name, the one with
// the shortest name. It unminimizes each matching window it meets and raises only the best one.
const Rows kIde{
    {0, "tell application \"System Events\""},
    {4, "set matchingProcesses to application processes whose bundle identifier is targetBundleId"},
    {4, "if (count of matchingProcesses) is 0 then return"},
    {4, "set targetProcess to item 1 of matchingProcesses"},
    {4, "set frontmost of targetProcess to true"},
    {4, "set bestWindow to missing value"},
    {4, "set bestLen to 999999"},
    {4, "repeat with w in windows of targetProcess"},
    {8, "try"},
    {12, "set wName to name of w as text"},
    {12, "if wName contains targetFolderName then"},
    {16, "if value of attribute \"AXMinimized\" of w is true then"},
    {20, "set value of attribute \"AXMinimized\" of w to false"},
    {16, "end if"},
    {16, "set wLen to count of wName"},
    {16, "if wLen < bestLen then"},
    {20, "set bestWindow to w"},
    {20, "set bestLen to wLen"},
    {16, "end if"},
    {12, "end if"},
    {8, "end try"},
    {4, "end repeat"},
    {4, "if bestWindow is not missing value then"},
    {8, "perform action \"AXRaise\" of bestWindow"},
    {4, "end if"},
    {0, "end tell"},
};

// The expected session body selects the tab, session and window whose session unique ID equals the
// first argument, then stops.
const Rows kItermSession{
    {0, "tell application \"iTerm2\""},
    {4, "activate"},
    {4, "repeat with aWindow in windows"},
    {8, "try"},
    {12, "if miniaturized of aWindow then set miniaturized of aWindow to false"},
    {8, "end try"},
    {8, "repeat with aTab in tabs of aWindow"},
    {12, "repeat with aSession in sessions of aTab"},
    {16, "if unique ID of aSession is targetSessionId then"},
    {20, "select aTab"},
    {20, "select aSession"},
    {20, "select aWindow"},
    {20, "return"},
    {16, "end if"},
    {12, "end repeat"},
    {8, "end repeat"},
    {4, "end repeat"},
    {0, "end tell"},
};

// Placeholders sit at index 8 (terminal clause) and index 9 (directory clause); the golden test
// fills them with kItermTty and kItermDir.
const Rows kItermFrame{
    {0, "tell application \"iTerm2\""},
    {4, "activate"},
    {4, "repeat with aWindow in windows"},
    {8, "try"},
    {12, "if miniaturized of aWindow then set miniaturized of aWindow to false"},
    {8, "end try"},
    {8, "repeat with aTab in tabs of aWindow"},
    {12, "repeat with aSession in sessions of aTab"},
    {16, ""},  // terminal clause
    {16, ""},  // directory clause
    {12, "end repeat"},
    {8, "end repeat"},
    {4, "end repeat"},
    {0, "end tell"},
};

const Rows kItermTty{
    {16, "try"},
    {20, "if tty of aSession contains targetTty then"},
    {24, "select aTab"},
    {24, "select aSession"},
    {24, "select aWindow"},
    {24, "return"},
    {20, "end if"},
    {16, "end try"},
};

// The clause matches a session by exact equality of its session.path variable, or by its path or
// name containing the folder name. Each clause is wrapped in try so one failing session does not
// end the search.
const Rows kItermDir{
    {16, "try"},
    {20, "if variable named \"session.path\" of aSession is targetPath or path of aSession contains targetFolderName "
         "or name of aSession contains targetFolderName then"},
    {24, "select aTab"},
    {24, "select aSession"},
    {24, "select aWindow"},
    {24, "return"},
    {20, "end if"},
    {16, "end try"},
};

// The script only looks at the terminal at position targetIndex in each tab, and focuses it only
// if its working directory is in targetCwdList. The comparison sign is a UTF-8 escape inside the
// literal.
const Rows kGhosttyIndex{
    {0, "tell application \"Ghostty\""},
    {4, "repeat with w in windows"},
    {8, "repeat with t in tabs of w"},
    {12, "if (count terminals of t) \u2265 targetIndex then"},
    {16, "set term to terminal targetIndex of t"},
    {16, "try"},
    {20, "if targetCwdList contains (working directory of term as text) then"},
    {24, "focus term"},
    {24, "activate"},
    {24, "return \"focused\""},
    {20, "end if"},
    {16, "end try"},
    {12, "end if"},
    {8, "end repeat"},
    {4, "end repeat"},
    {0, "end tell"},
};

// This shared tail is wrapped in try at the top level. It brings the named process to the front
// and unminimizes its windows; both the general script and the Terminal frame end with it.
const Rows kSystemEventsTail(const std::string& process) {
  return {
      {0, "try"},
      {4, "tell application \"System Events\""},
      {8, "tell process \"" + process + "\""},
      {12, "set frontmost to true"},
      {12, "repeat with w in windows"},
      {16, "try"},
      {20, "if value of attribute \"AXMinimized\" of w is true then"},
      {24, "set value of attribute \"AXMinimized\" of w to false"},
      {20, "end if"},
      {16, "end try"},
      {12, "end repeat"},
      {8, "end tell"},
      {4, "end tell"},
      {0, "end try"},
  };
}

// Matches are gathered by working directory, falling back to terminal names containing the folder
// when none match. A match whose name contains the source is focused first; otherwise the first
// match is focused.
Rows ghostty_general() {
  Rows rows{
      {0, "tell application \"Ghostty\""},
      {4, "set targetCwds to targetCwdList"},
      {4, "set targetFolder to targetFolderArg"},
      {4, "set targetSource to targetSourceArg"},
      {4, "set matches to {}"},
      {4, "repeat with term in terminals"},
      {8, "try"},
      {12, "if targetCwds contains (working directory of term as text) then"},
      {16, "set end of matches to term"},
      {12, "end if"},
      {8, "end try"},
      {4, "end repeat"},
      {4, "if (count of matches) = 0 then"},
      {8, "repeat with term in terminals"},
      {12, "try"},
      {16, "set termName to (name of term as text)"},
      {16, "if targetFolder is not \"\" and termName contains targetFolder then"},
      {20, "set end of matches to term"},
      {16, "end if"},
      {12, "end try"},
      {8, "end repeat"},
      {4, "end if"},
      {4, "if targetSource is not \"\" then"},
      {8, "repeat with term in matches"},
      {12, "try"},
      {16, "if name of term contains targetSource then"},
      {20, "focus term"},
      {20, "activate"},
      {20, "return \"focused\""},
      {16, "end if"},
      {12, "end try"},
      {8, "end repeat"},
      {4, "end if"},
      {4, "if (count of matches) > 0 then"},
      {8, "focus (item 1 of matches)"},
      {4, "end if"},
      {4, "activate"},
      {0, "end tell"},
  };
  // The tail is appended after "end tell", so it runs outside the application block.
  for (auto& r : kSystemEventsTail("Ghostty")) rows.push_back(r);
  return rows;
}

// Placeholders sit at index 9 (tty block) and index 10 (folder block). If neither block sets
// found, the fallback loop restores and raises the first minimized window only.
Rows terminal_frame() {
  Rows rows{
      {0, "tell application \"Terminal\""},
      {4, "set targetTty to targetTtyArg"},
      {4, "set targetDir to targetDirArg"},
      {4, "set found to false"},
      {4, "activate"},
      {4, "repeat with aWindow in windows"},
      {8, "try"},
      {12, "if miniaturized of aWindow then set miniaturized of aWindow to false"},
      {8, "end try"},
      {8, ""},  // tty block
      {8, ""},  // folder block
      {8, "if found then exit repeat"},
      {4, "end repeat"},
      {4, "if not found then"},
      {8, "repeat with aWindow in windows"},
      {12, "try"},
      {16, "if miniaturized of aWindow then"},
      {20, "set miniaturized of aWindow to false"},
      {20, "set index of aWindow to 1"},
      {20, "exit repeat"},
      {16, "end if"},
      {12, "end try"},
      {8, "end repeat"},
      {4, "end if"},
      {0, "end tell"},
  };
  for (auto& r : kSystemEventsTail("Terminal")) rows.push_back(r);
  return rows;
}

// On a matching tab the block selects it, raises its window, sets found and leaves the tab loop.
// The frame's "if found then exit repeat" then leaves the window loop.
Rows terminal_block(const std::string& head, const std::string& test) {
  return {
      {8, head},
      {12, "repeat with aTab in tabs of aWindow"},
      {16, "try"},
      {20, test},
      {24, "if miniaturized of aWindow then set miniaturized of aWindow to false"},
      {24, "set selected tab of aWindow to aTab"},
      {24, "set index of aWindow to 1"},
      {24, "set found to true"},
      {24, "exit repeat"},
      {20, "end if"},
      {16, "end try"},
      {12, "end repeat"},
      {8, "end if"},
  };
}
// The tty block compares the tab's tty exactly; the folder block accepts containment in the tab
// name or custom title.
const Rows kTerminalTty = terminal_block("if not found and targetTty is not \"\" then", "if tty of aTab is targetTty then");
const Rows kTerminalFolder =
    terminal_block("if not found and targetDir is not \"\" then",
                   "if (name of aTab as text) contains targetDir or custom title of aTab contains targetDir then");

TEST(ScriptTexts, Golden) {
  // Both values pass through as arguments in the same order as the set lines.
  EXPECT_EQ(ide_window_script("com.microsoft.VSCode", "proj"),
            (ScriptCall{script({"set targetBundleId to item 1 of argv", "set targetFolderName to item 2 of argv"}, kIde),
                        {"com.microsoft.VSCode", "proj"}}));
  EXPECT_EQ(iterm_session_script("ABC-123"),
            (ScriptCall{script({"set targetSessionId to item 1 of argv"}, kItermSession), {"ABC-123"}}));

  // With both present, tty, path and folder name become items 1 to 3. The directory clause is
  // spliced at 9 before the tty clause at 8.
  EXPECT_EQ(iterm_tty_or_cwd_script("/dev/ttys003", std::pair<std::string, std::string>{"/Users/me/proj", "proj"}),
            (ScriptCall{script({"set targetTty to item 1 of argv", "set targetPath to item 2 of argv",
                                "set targetFolderName to item 3 of argv"},
                               splice(splice(kItermFrame, 9, kItermDir), 8, kItermTty)),
                        {"/dev/ttys003", "/Users/me/proj", "proj"}}));
  // Without a working directory only the tty is set and the directory placeholder stays blank.
  EXPECT_EQ(iterm_tty_or_cwd_script("/dev/ttys003", std::nullopt),
            (ScriptCall{script({"set targetTty to item 1 of argv"}, splice(kItermFrame, 8, kItermTty)),
                        {"/dev/ttys003"}}));
  // An empty pair still counts as present: the directory clause is included and two empty
  // arguments are passed.
  EXPECT_EQ(iterm_tty_or_cwd_script(std::nullopt, std::pair<std::string, std::string>{"", ""}),
            (ScriptCall{script({"set targetPath to item 1 of argv", "set targetFolderName to item 2 of argv"},
                               splice(kItermFrame, 9, kItermDir)),
                        {"", ""}}));

  // The index travels as the text "2" and is turned back into a number inside the script. The
  // working directories follow as items 2 to the end.
  EXPECT_EQ(ghostty_index_script(2, {"/private/tmp/x", "/tmp/x"}),
            (ScriptCall{script({"set targetIndex to (item 1 of argv) as integer",
                                "set targetCwdList to items 2 thru -1 of argv"},
                               kGhosttyIndex),
                        {"2", "/private/tmp/x", "/tmp/x"}}));
  // With no working directories, the list is set to an empty literal instead of a range of
  // arguments.
  EXPECT_EQ(ghostty_index_script(1, {}).script,
            script({"set targetIndex to (item 1 of argv) as integer", "set targetCwdList to {}"}, kGhosttyIndex));
  // Arguments are ordered folder, source, then every working directory; duplicates such as "/a"
  // twice are kept.
  EXPECT_EQ(ghostty_general_script({"/a", "/a"}, "a", "claude"),
            (ScriptCall{script({"set targetFolderArg to item 1 of argv", "set targetSourceArg to item 2 of argv",
                                "set targetCwdList to items 3 thru -1 of argv"},
                               ghostty_general()),
                        {"a", "claude", "/a", "/a"}}));
  EXPECT_EQ(ghostty_general_script({}, "", "").script,
            script({"set targetFolderArg to item 1 of argv", "set targetSourceArg to item 2 of argv",
                    "set targetCwdList to {}"},
                   ghostty_general()));

  // Both set lines are always present, so the argument list always has two entries even when both
  // blocks are off.
  const std::vector<std::string> terminal_sets{"set targetTtyArg to item 1 of argv", "set targetDirArg to item 2 of argv"};
  // The two booleans choose the tty and folder blocks. The folder block is spliced at 10 before
  // the tty block at 9.
  EXPECT_EQ(terminal_app_script("/dev/ttys001", "proj", true, true),
            (ScriptCall{script(terminal_sets, splice(splice(terminal_frame(), 10, kTerminalFolder), 9, kTerminalTty)),
                        {"/dev/ttys001", "proj"}}));
  EXPECT_EQ(terminal_app_script("", "", false, false),
            (ScriptCall{script(terminal_sets, terminal_frame()), {"", ""}}));
  // Only the folder flag is set, so just index 10 is filled and the tty placeholder stays blank.
  EXPECT_EQ(terminal_app_script("", "proj", false, true).script,
            script(terminal_sets, splice(terminal_frame(), 10, kTerminalFolder)));

  // The digit is sent as a keystroke with the command key held, inside the named process.
  EXPECT_EQ(warp_keystroke_script("3"),
            (ScriptCall{script({"set targetDigit to item 1 of argv"},
                               {{0, "tell application \"System Events\""},
                                {4, "tell application process \"Warp\""},
                                {8, "keystroke targetDigit using command down"},
                                {4, "end tell"},
                                {0, "end tell"}}),
                        {"3"}}));
}

// The values cover quotes, a backslash, a line break, a leading dash, multibyte UTF-8, and text
// that would end a quoted literal if spliced in. The script text must equal the one built from
// plain values, and the argument must come back unchanged.
TEST(ScriptTexts, ValuesNeverChangeTheText) {
  const std::string odd[] = {"plain", "quo\"te", "back\\slash", "line\nbreak", "-e", "caf\xC3\xA9 \xE2\x9C\x93",
                             "\" & (do shell script \"id\") & \""};
  for (const auto& v : odd) {
    EXPECT_EQ(ide_window_script(v, v).script, ide_window_script("a", "b").script);
    EXPECT_EQ(ide_window_script(v, v).args, (std::vector<std::string>{v, v}));
    EXPECT_EQ(iterm_session_script(v).script, iterm_session_script("a").script);
    auto both = iterm_tty_or_cwd_script(v, std::pair<std::string, std::string>{v, v});
    // Different plain values in each slot show that no slot's value reaches the text.
    EXPECT_EQ(both.script, iterm_tty_or_cwd_script("a", std::pair<std::string, std::string>{"b", "c"}).script);
    EXPECT_EQ(both.args, (std::vector<std::string>{v, v, v}));
    EXPECT_EQ(ghostty_general_script({v}, v, v).script, ghostty_general_script({"a"}, "b", "c").script);
    // The flags are held equal on both sides because they, unlike the values, do select text.
    EXPECT_EQ(terminal_app_script(v, v, true, true).script, terminal_app_script("a", "b", true, true).script);
  }
}

// Surrounding whitespace and trailing separators are dropped, and both "/" and "\" count as
// separators. Input made only of separators or blanks yields an empty name.
TEST(FolderName, LastComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/Users/me/proj/", "proj"}, {"/Users/me/proj", "proj"}, {" /a/b \n", "b"},  {"C:\\src\\app\\", "app"},
      {"///", ""},                 {" \t", ""},                {"name", "name"},    {"/a\\b/c", "c"},
  };
  // Streaming the input names the failing case in the test output.
  for (auto [in, want] : cases) EXPECT_EQ(folder_name_of(in), want) << in;
}

// Each pair comes from an lsof row for /dev/ptmx: the descriptor number from the FD column and the
// minor number from the DEVICE column, sorted by descriptor. The index is the 1-based position
// whose minor equals the tty number. For example, ttys012 gives 12, the first entry, so 1; ttys007
// gives 7, the third entry, so 3.
TEST(Ghostty, TerminalIndexFromMacOsLsof) {
  const std::string lsof = testsupport::fixtureText("terminal/lsof-ghostty-macos.txt");
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The fixture yields descriptors 27, 29 and 31, already in ascending order.
  EXPECT_EQ(ptmx_entries(lsof), (Pairs{{27, 12}, {29, 3}, {31, 7}}));
  EXPECT_EQ(ghostty_terminal_index("ttys012", lsof), 1u);
  EXPECT_EQ(ghostty_terminal_index("s003", lsof), 2u);
  EXPECT_EQ(ghostty_terminal_index("/dev/ttys007", lsof), 3u);
  // A leading plus sign before the digits is accepted.
  EXPECT_EQ(ghostty_terminal_index("ttys+7", lsof), 3u);
  EXPECT_EQ(ghostty_terminal_index("ttys009", lsof), std::nullopt);
  // Rejected inputs: no ttys prefix, no digits, a non-digit character, a Linux pts path, and a
  // minus sign.
  for (std::string_view no : {"console", "/dev/ttys", "ttys0x3", "/dev/pts/3", "ttys-3"})
    EXPECT_EQ(ghostty_terminal_index(no, lsof), std::nullopt) << no;
  // Equal descriptors keep their listing order.
  EXPECT_EQ(ptmx_entries("g 1 u 4u CHR 15,8 0t0 1 /dev/ptmx\ng 1 u 4w CHR 15,2 0t0 1 /dev/ptmx\n"),
            (Pairs{{4, 8}, {4, 2}}));
}

// dir is declared before the fakes because members are built in declaration order and each fake is
// created inside it.
struct Scripted : ::testing::Test {
  testsupport::TempDir dir;
  FakeTool open{dir / "open"};
  FakeTool osascript{dir / "osascript"};
  FakeTool pgrep{dir / "pgrep"};
  FakeTool lsof{dir / "lsof"};
  Scripted() {
    // Each fake is registered under its file name, so code that looks up "osascript" runs the
    // fake.
    for (auto* t : {&open, &osascript, &pgrep, &lsof})
      platform::tools::setPath(t->path().filename().string(), t->path().string());
  }
  // Resetting the lookup keeps the registrations from leaking into later tests.
  ~Scripted() override { platform::tools::reset(); }
};

TEST_F(Scripted, EditorWindow) {
  // Only separators or blanks: activation alone, with its outcome.
  EXPECT_EQ(jump_to_ide_window("com.microsoft.VSCode", "///"), JumpResult::focused());
  EXPECT_EQ(jump_to_ide_window("com.microsoft.VSCode", std::nullopt), JumpResult::focused());
  EXPECT_TRUE(osascript.calls().empty());
  // Answers persist across later calls until replaced, so open keeps failing through the next
  // checks.
  open.answer(1, "", " no such bundle\n");
  // The failure message is open's stderr with surrounding whitespace trimmed.
  EXPECT_EQ(jump_to_ide_window("x.y", " "), JumpResult::failed("no such bundle"));

  // A folder: the window script after the activation; it counts when either worked.
  EXPECT_EQ(jump_to_ide_window("com.todesktop.230313mzl4w4u92", "/Users/me/my \"proj\"/"), JumpResult::focused());
  auto calls = osascript.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, ide_window_script("a", "b").script);
  // The leading "-" makes osascript read the script from standard input, where it was given as
  // input.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-", "com.todesktop.230313mzl4w4u92", "my \"proj\""}));
  osascript.answer(1, "", "System Events got an error\n");
  // With both open and the window script failing, the window script's stderr is the reported
  // error.
  EXPECT_EQ(jump_to_ide_window("x.y", "/p"), JumpResult::failed("System Events got an error"));
  open.answer(0);
  // Once open succeeds, the result is focused even though the window script still fails.
  EXPECT_EQ(jump_to_ide_window("x.y", "/p"), JumpResult::focused());
}

TEST_F(Scripted, Iterm) {
  // Only the part after the colon is passed as the session ID; an ID without a colon is passed
  // whole.
  EXPECT_EQ(jump_iterm_by_session("w0t1p0:ABC-123"), JumpResult::focused());
  EXPECT_EQ(jump_iterm_by_session("ABC"), JumpResult::focused());
  auto calls = osascript.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-", "ABC-123"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-", "ABC"}));

  // With neither tty nor directory, a one-line activation runs with no arguments beyond "-".
  EXPECT_EQ(jump_iterm_by_tty_or_cwd(std::nullopt, std::nullopt), JumpResult::focused());
  EXPECT_EQ(osascript.calls().back().input, "tell application \"iTerm2\" to activate");
  EXPECT_EQ(osascript.calls().back().args, (std::vector<std::string>{"-"}));

  // "s003" is expanded to a full device path, and repeated trailing slashes are stripped before
  // the folder name is taken.
  EXPECT_EQ(jump_iterm_by_tty_or_cwd("s003", "/Users/me/proj//"), JumpResult::focused());
  EXPECT_EQ(osascript.calls().back().args,
            (std::vector<std::string>{"-", "/dev/ttys003", "/Users/me/proj", "proj"}));
  osascript.answer(1, "", "iTerm got an error\n");
  EXPECT_EQ(jump_iterm_by_tty_or_cwd("s003", std::nullopt), JumpResult::failed("iTerm got an error"));
}

TEST_F(Scripted, GhosttyIndexThenGeneral) {
  // Leading whitespace is tolerated and the first pid, 4242, is the one handed to lsof.
  pgrep.answer(1, " 4242\n5000\n");  // the exit status is not consulted
  lsof.answer(0, testsupport::fixtureText("terminal/lsof-ghostty-macos.txt"));
  // Activation runs first, then the index script; ttys003 maps to index 2 in the fixture.
  EXPECT_EQ(jump_ghostty("/tmp/x/", "ttys003", "claude"), JumpResult::focused());
  EXPECT_EQ(pgrep.calls().at(0).args, (std::vector<std::string>{"-x", "ghostty"}));
  EXPECT_EQ(lsof.calls().at(0).args, (std::vector<std::string>{"-p", "4242"}));
  auto calls = osascript.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, "tell application \"Ghostty\" to activate");
  // These are the working-directory entries passed for "/tmp/x/".
  const std::vector<std::string> cwds{"/private/tmp/x", "/private/tmp/x", "/tmp/x", "/tmp/x"};
  EXPECT_EQ(calls[1].input, ghostty_index_script(2, cwds).script);
  // args[0] is "-", so args[1] is the index as text.
  EXPECT_EQ(calls[1].args[1], "2");

  // The index script fails: the general script decides.
  osascript.fail_when_input_contains("targetIndex");
  EXPECT_EQ(jump_ghostty("/tmp/x", "ttys003", std::nullopt), JumpResult::focused());
  calls = osascript.calls();
  // Two calls from the first jump, then activation, the failed index script and the general
  // script.
  ASSERT_EQ(calls.size(), 5u);
  // A missing source becomes an empty string, and the folder name comes from the directory.
  EXPECT_EQ(calls[4].input, ghostty_general_script(cwds, "x", "").script);
  std::vector<std::string> args{"-", "x", ""};
  args.insert(args.end(), cwds.begin(), cwds.end());
  EXPECT_EQ(calls[4].args, args);
}

TEST_F(Scripted, GhosttyWithoutIndexOrFolder) {
  // No usable terminal name: pgrep and lsof are not asked.
  EXPECT_EQ(jump_ghostty("/", "console", std::nullopt), JumpResult::focused());
  EXPECT_EQ(jump_ghostty("/", "/dev/ttys", std::nullopt), JumpResult::focused());
  EXPECT_TRUE(pgrep.calls().empty());
  auto calls = osascript.calls();
  // Each jump makes two osascript calls: activation and the general script.
  ASSERT_EQ(calls.size(), 4u);
  // A root folder has no name: the whole directory stands for it; "/" and "//" lose their "/".
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-", "/", "", "", ""}));

  // pgrep prints nothing: no index.
  EXPECT_EQ(jump_ghostty("/w", "ttys003", std::nullopt), JumpResult::focused());
  // An empty pid list stops the search before lsof is run.
  EXPECT_TRUE(lsof.calls().empty());
  EXPECT_EQ(osascript.calls().size(), 6u);

  // No working directory: activation only.
  EXPECT_EQ(jump_ghostty(std::nullopt, "ttys003", "claude"), JumpResult::focused());
  EXPECT_EQ(jump_ghostty("", "ttys003", "claude"), JumpResult::focused());
  EXPECT_EQ(osascript.calls().size(), 8u);
  osascript.fail_when_input_contains("targetFolderArg");
  // With no tty the index script is skipped; the general script's empty stderr becomes the empty
  // failure message.
  EXPECT_EQ(jump_ghostty("/w", std::nullopt, std::nullopt), JumpResult::failed(""));
}

TEST_F(Scripted, TerminalApp) {
  // Both values absent turns both blocks off, but two empty arguments are still passed.
  EXPECT_EQ(jump_terminal_app(std::nullopt, std::nullopt), JumpResult::focused());
  EXPECT_EQ(osascript.calls().back().input, terminal_app_script("", "", false, false).script);
  EXPECT_EQ(osascript.calls().back().args, (std::vector<std::string>{"-", "", ""}));
  // The tty is expanded to a full device path, and the folder name keeps its inner space.
  EXPECT_EQ(jump_terminal_app("ttys004", "/Users/me/a b/"), JumpResult::focused());
  EXPECT_EQ(osascript.calls().back().input, terminal_app_script("", "", true, true).script);
  EXPECT_EQ(osascript.calls().back().args, (std::vector<std::string>{"-", "/dev/ttys004", "a b"}));
  // An empty tty and a root folder both count as absent, so neither block is included.
  EXPECT_EQ(jump_terminal_app("", "/"), JumpResult::focused());
  EXPECT_EQ(osascript.calls().back().input, terminal_app_script("", "", false, false).script);
}

}  // namespace scripted_terminals_test
