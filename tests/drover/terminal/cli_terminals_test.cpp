/*
 * Checks the terminal jump helpers by pointing the "open" and "osascript" tool paths at recording
 * shell scripts and asserting the exact argument lists each jump produces. Every jump is expected
 * to return JumpResult::focused() whether or not a pane was found, so the assertions rest on
 * recorded calls rather than on results. The wezterm and kaku cases feed a JSON pane listing
 * through answer_for rules keyed on the first two arguments. The Warp cases build a SQLite
 * database under a temporary HOME and check the tab digit handed to osascript. kitty_cwd_match,
 * warp_database_uri and warp_tab_query are checked as plain string builders.
 */
#include <gtest/gtest.h>

#include "drover/src/terminal/jump.h"
#include "platform/tools.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace cli_terminals_test {

using namespace vireo_drover::terminal;
using namespace vireo_drover::terminal::jump;
using terminal_fakes::FakeTool;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Each test gets a temporary HOME and a scratch folder. The constructor registers the two scripts
// with platform::tools so jump code runs them instead of the system tools, and the destructor
// resets those paths so no later test inherits them.
struct CliTerminals : ::testing::Test {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  // Declared after dir because members initialise in declaration order, and the script path is
  // built from dir.
  FakeTool open{dir / "open"};
  FakeTool osascript{dir / "osascript"};
  CliTerminals() {
    platform::tools::setPath("open", open.path().string());
    platform::tools::setPath("osascript", osascript.path().string());
  }
  ~CliTerminals() override { platform::tools::reset(); }
  // Keeps only each call's argument list, in run order, and drops its standard input, so
  // expectations can be written as nested brace lists.
  std::vector<Args> args_of(const FakeTool& tool) const {
    std::vector<Args> out;
    for (const auto& c : tool.calls()) out.push_back(c.args);
    return out;
  }
};

constexpr std::string_view kPaneList = R"([
  {"pane_id": 0, "tab_id": 0, "tty_name": "/dev/ttys001", "cwd": "file:///Users/me/other"},
  {"pane_id": 7, "tab_id": 2, "tty_name": "/dev/ttys003", "cwd": "file:///Users/me/proj"},
  {"pane_id": 9, "tab_id": 4, "tty_name": "/dev/ttys0033", "cwd": "/Users/me/bare"},
  {"pane_id": "12", "tab_id": 3, "cwd": "/Users/me/tabonly"},
  {"pane_id": 1.5, "tab_id": 99999999999999999999, "cwd": "/Users/me/none"},
  "not an object"
])";

// No rules are set, so activate-pane exits 0 by the script's default. The given pane is accepted,
// no listing is made, and open -a only brings the app forward.
TEST_F(CliTerminals, WeztermPaneAcceptedNeedsNoListing) {
  FakeTool wezterm{home.home() / ".local/bin/wezterm"};
  EXPECT_EQ(jump_wezterm("7", "ttys001", "/x"), JumpResult::focused());
  EXPECT_EQ(args_of(open), (std::vector<Args>{{"-a", "WezTerm"}}));
  EXPECT_EQ(args_of(wezterm), (std::vector<Args>{{"cli", "activate-pane", "--pane-id", "7"}}));
}

// activate-pane exits 1 and list prints kPaneList. wezterm lists the panes and then activates pane
// 7 again by its id. kaku instead follows the tty rule: ttys001 matches pane 0's /dev/ttys001, so
// pane 0 is activated.
TEST_F(CliTerminals, RefusedPaneWeztermLooksItUpKakuDoesNot) {
  FakeTool wezterm{home.home() / ".local/bin/wezterm"};
  wezterm.answer_for("cli", "activate-pane", 1);
  wezterm.answer_for("cli", "list", 0, kPaneList);
  EXPECT_EQ(jump_wezterm("7", "ttys001", "/Users/me/bare"), JumpResult::focused());
  EXPECT_EQ(args_of(wezterm), (std::vector<Args>{{"cli", "activate-pane", "--pane-id", "7"},
                                                 {"cli", "list", "--format", "json"},
                                                 {"cli", "activate-pane", "--pane-id", "7"}}));

  // Kaku is found in its application folder under HOME and goes to the terminal rule.
  FakeTool kaku{home.home() / "Applications/Kaku.app/Contents/MacOS/kaku"};
  // kaku's rules live in its own records folder, so wezterm's rules above do not apply to it.
  kaku.answer_for("cli", "activate-pane", 1);
  kaku.answer_for("cli", "list", 0, kPaneList);
  EXPECT_EQ(jump_kaku("7", "ttys001", "/Users/me/bare"), JumpResult::focused());
  EXPECT_EQ(args_of(kaku), (std::vector<Args>{{"cli", "activate-pane", "--pane-id", "7"},
                                              {"cli", "list", "--format", "json"},
                                              {"cli", "activate-pane", "--pane-id", "0"}}));
  // Only the last open call is checked, because the earlier wezterm jump also ran open.
  EXPECT_EQ(args_of(open).back(), (Args{"-a", "Kaku"}));
}

// Every case runs against the same refusing activate-pane and the same listing. Only the calls
// made during the case are compared with the expected ones.
TEST_F(CliTerminals, PaneListRules) {
  FakeTool wezterm{home.home() / ".local/bin/wezterm"};
  wezterm.answer_for("cli", "list", 0, kPaneList);
  wezterm.answer_for("cli", "activate-pane", 1);  // a given pane id is refused, then looked up
  struct Case {
    std::optional<std::string> pane, tty, cwd;
    std::optional<Args> activated;  // the command after the listing
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/Users/me/proj", Args{"cli", "activate-pane", "--pane-id", "7"}},  // file:// URL
      {std::nullopt, std::nullopt, "/Users/me/bare", Args{"cli", "activate-pane", "--pane-id", "9"}},  // bare path
      {std::nullopt, "ttys003", "/Users/me/bare", Args{"cli", "activate-pane", "--pane-id", "7"}},      // tty first, exact
      {std::nullopt, std::nullopt, "/Users/me/tabonly", Args{"cli", "activate-tab", "--tab-id", "3"}},
      {std::nullopt, std::nullopt, "/Users/me/none", std::nullopt},  // neither id is a 64-bit integer
      {std::nullopt, std::nullopt, "/Users/me", std::nullopt},
      {"", std::nullopt, "/Users/me/proj", Args{"cli", "activate-pane", "--pane-id", "7"}},  // empty pane id: no try
      {"12", std::nullopt, std::nullopt, std::nullopt},  // a text "pane_id" is no id
  };
  for (const auto& c : cases) {
    // Snapshot of the call count, so the cases can share one tool without clearing its records.
    const std::size_t before = wezterm.calls().size();
    EXPECT_EQ(jump_wezterm(c.pane, c.tty, c.cwd), JumpResult::focused());
    auto calls = args_of(wezterm);
    // Slices off the calls recorded before this case.
    std::vector<Args> fresh(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    // A non-empty pane id is tried once with activate-pane before the listing. An empty one is not
    // tried, so nothing is dropped.
    if (c.pane && !c.pane->empty()) fresh.erase(fresh.begin());  // the first try
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh[0], (Args{"cli", "list", "--format", "json"}));
    if (c.activated) {
      // The cwd is printed on failure to tell the cases apart.
      ASSERT_EQ(fresh.size(), 2u) << c.cwd.value_or("");
      EXPECT_EQ(fresh[1], *c.activated);
    } else {
      EXPECT_EQ(fresh.size(), 1u) << c.cwd.value_or("");
    }
  }
}

// No binary exists yet under HOME, so each of the three jumps only runs open -a and still counts
// as focused.
TEST_F(CliTerminals, MissingOrFailingTool) {
  EXPECT_EQ(jump_wezterm("7", "ttys001", "/x"), JumpResult::focused());
  EXPECT_EQ(jump_kaku("7", "ttys001", "/x"), JumpResult::focused());
  EXPECT_EQ(jump_kitty("3", "/x"), JumpResult::focused());
  EXPECT_EQ(args_of(open), (std::vector<Args>{{"-a", "WezTerm"}, {"-a", "Kaku"}, {"-a", "kitty"}}));

  FakeTool wezterm{home.home() / ".local/bin/wezterm"};
  // Exit code 3 makes the listing unusable even though its output is valid JSON.
  wezterm.answer_for("cli", "list", 3, kPaneList);
  EXPECT_EQ(jump_wezterm(std::nullopt, std::nullopt, "/Users/me/proj"), JumpResult::focused());
  // answer_for prepends its rule, so this newer list rule is matched before the one with exit 3.
  wezterm.answer_for("cli", "list", 0, "{\"pane_id\": 7}");
  EXPECT_EQ(jump_wezterm(std::nullopt, std::nullopt, "/Users/me/proj"), JumpResult::focused());
  wezterm.answer_for("cli", "list", 0, "garbage");
  EXPECT_EQ(jump_wezterm(std::nullopt, std::nullopt, "/Users/me/proj"), JumpResult::focused());
  // Each of the three failed listings is recorded, and none is followed by an activate call.
  EXPECT_EQ(wezterm.calls().size(), 3u);  // three listings, nothing activated
}

// The folder is wrapped in ^...$. Space, dot, quote, parentheses and asterisk become lowercase
// \xNN escapes, while slashes, UTF-8 bytes, underscore and hyphen pass through unchanged.
TEST(KittyMatch, FolderAsAnAnchoredPattern) {
  EXPECT_EQ(kitty_cwd_match("/tmp/x"), "cwd:^/tmp/x$");
  EXPECT_EQ(kitty_cwd_match("/tmp/a b"), "cwd:^/tmp/a\\x20b$");
  EXPECT_EQ(kitty_cwd_match("/p or q.d"), "cwd:^/p\\x20or\\x20q\\x2ed$");
  EXPECT_EQ(kitty_cwd_match("/x\"(y)*"), "cwd:^/x\\x22\\x28y\\x29\\x2a$");
  EXPECT_EQ(kitty_cwd_match("/caf\xC3\xA9_-"), "cwd:^/caf\xC3\xA9_-$");
}

// Space, '#', '?' and '%' are percent-encoded inside the path, and the read-only ?mode=ro&nolock=1
// query is appended.
TEST(WarpAddress, PercentEncodedUri) {
  EXPECT_EQ(warp_database_uri("/Users/me/Library/Application Support/a#b?c%d/warp.sqlite"),
            "file:///Users/me/Library/Application%20Support/a%23b%3Fc%25d/warp.sqlite?mode=ro&nolock=1");
  // For n = 3, the first "WHERE tp.cwd IN" must be followed by exactly three placeholders.
  EXPECT_EQ(warp_tab_query(3).find("WHERE tp.cwd IN (?, ?, ?)\n"), warp_tab_query(3).find("WHERE tp.cwd IN"));
  EXPECT_TRUE(warp_tab_query(1).starts_with("\nSELECT tab_idx + 1\nFROM (\n    SELECT\n"));
  // The query yields tab_idx + 1 and excludes the active tab and any index above 8, so only digits
  // 1 to 9 are produced.
  EXPECT_TRUE(warp_tab_query(1).ends_with("WHERE active_tab_index != tab_idx\n  AND tab_idx BETWEEN 0 AND 8;\n"));
}

// Warp's state: one window whose active tab is the first; panes in tabs 3, 1, 10 and 4.
void make_warp_db(const fs::path& db, int tab_of_quote_pane = 3) {
  // Creates the database's parent folders so sqliteExec can create the file.
  fs::create_directories(db.parent_path());
  // The doubled quote in '/Users/me/it''s' is SQL's escape for a single quote in a literal.
  std::string sql =
      "CREATE TABLE windows (id INTEGER PRIMARY KEY, active_tab_index INTEGER);"
      "CREATE TABLE tabs (id INTEGER PRIMARY KEY, window_id INTEGER);"
      "CREATE TABLE pane_nodes (id INTEGER PRIMARY KEY, tab_id INTEGER);"
      "CREATE TABLE terminal_panes (id INTEGER PRIMARY KEY, cwd TEXT, is_active INTEGER);"
      "CREATE TABLE pane_leaves (pane_node_id INTEGER, kind TEXT, is_focused INTEGER);"
      "INSERT INTO windows VALUES (1, 0);";
  // Eleven tabs in window 1, whose active_tab_index is 0.
  for (int t = 1; t <= 11; ++t) sql += "INSERT INTO tabs VALUES (" + std::to_string(t) + ", 1);";
  // Panes 101 and 105 share the quoted cwd, but only 101 has a focused terminal leaf. Pane 102
  // sits in tab 1, the active one. Pane 103 sits in tab 10, past the 0 to 8 index range.
  sql += "INSERT INTO pane_nodes VALUES (101, " + std::to_string(tab_of_quote_pane) +
         "), (102, 1), (103, 10), (104, 4), (105, 4);"
         "INSERT INTO terminal_panes VALUES (101, '/Users/me/it''s', 0), (102, '/Users/me/active', 1),"
         " (103, '/Users/me/tenth', 1), (104, '/tmp/w', 0), (105, '/Users/me/it''s', 0);"
         "INSERT INTO pane_leaves VALUES (101, 'terminal', 1), (104, 'terminal', 0);";
  testsupport::sqliteExec(db, sql);
}

// With tabs 1 to 11 in order, the tests expect tab 3 to yield digit "3" and tab 4 to yield "4".
// The active tab and tab 10 yield nothing.
TEST_F(CliTerminals, WarpSendsTheTabDigit) {
  // A home folder whose path needs every escape of the address.
  const fs::path odd_home = home.home() / "home #1?%";
  // Points HOME at a folder with '#', '?' and '%' in its name, so the database address has to
  // encode them.
  testsupport::ScopedEnv home_env("HOME", odd_home.string());
  const fs::path db = odd_home / "Library/Application Support/dev.warp.Warp-Stable/warp.sqlite";
  make_warp_db(db);

  struct Case {
    std::string cwd;
    std::optional<std::string> digit;
  };
  // "/private/tmp/w/" must still match the stored /tmp/w despite the prefix and the trailing
  // slash. Empty and blank folders run no script.
  const Case cases[] = {
      {"/Users/me/it's", "3"},        // a quote in the folder; the focused pane wins over 105 in tab 4
      {"/Users/me/active", std::nullopt},  // already the active tab
      {"/Users/me/tenth", std::nullopt},   // tenth tab
      {"/private/tmp/w/", "4"},       // a spelling of the folder
      {"/nowhere", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t before = osascript.calls().size();
    EXPECT_EQ(jump_warp(c.cwd), JumpResult::focused());
    auto calls = osascript.calls();
    if (c.digit) {
      ASSERT_EQ(calls.size(), before + 1) << c.cwd;
      // The script on standard input is the same for every digit. "-" makes osascript read the
      // script from standard input, and the digit follows it as an argument.
      EXPECT_EQ(calls.back().input, warp_keystroke_script("1").script);
      EXPECT_EQ(calls.back().args, (Args{"-", *c.digit}));
    } else {
      EXPECT_EQ(calls.size(), before) << c.cwd;
    }
  }
  // With no folder given, the jump only brings Warp forward.
  EXPECT_EQ(jump_warp(std::nullopt), JumpResult::focused());
  EXPECT_EQ(args_of(open).back(), (Args{"-a", "Warp"}));

  // The group container's database comes first.
  make_warp_db(odd_home / "Library/Group Containers/2BBY89MBSN.dev.warp/Library/Application Support/"
                          "dev.warp.Warp-Stable/warp.sqlite",
               6);
  // The second database places the quoted pane in tab 6, and digit 6 shows that this database was
  // read first.
  EXPECT_EQ(jump_warp("/Users/me/it's"), JumpResult::focused());
  EXPECT_EQ(osascript.calls().back().args, (Args{"-", "6"}));
}

// With no database, and then with a file that is not SQLite, the jump brings Warp forward each
// time and never runs osascript.
TEST_F(CliTerminals, WarpWithoutADatabase) {
  EXPECT_EQ(jump_warp("/Users/me/it's"), JumpResult::focused());
  testsupport::TempDir other;
  fs::create_directories(home.home() / "Library/Application Support/dev.warp.Warp-Stable");
  std::ofstream(home.home() / "Library/Application Support/dev.warp.Warp-Stable/warp.sqlite") << "not a database";
  EXPECT_EQ(jump_warp("/Users/me/it's"), JumpResult::focused());
  EXPECT_TRUE(osascript.calls().empty());
  EXPECT_EQ(args_of(open), (std::vector<Args>{{"-a", "Warp"}, {"-a", "Warp"}}));
}

}  // namespace cli_terminals_test
