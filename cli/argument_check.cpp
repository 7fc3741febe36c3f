/*
 * Checks a command's arguments by replaying how the command itself reads them, so an argument
 * nothing reads is caught before the command acts. A static table gives each command word its
 * options in reading order, whether it reads through Args or left to right, how many plain words
 * it takes, and its usage line. checkArguments finds the row, computes what the reads leave over,
 * then answers help, unknown (with the first offending argument) or run. Words outside the table
 * always get run, and usageLine reads the same table.
 */
#include "cli/argument_check.h"

#include <algorithm>
#include <span>

#include "cli/args.h"

namespace flarepost::cli {

namespace {

// A value option also consumes the element after its name; a flag consumes only itself.
struct Option {
  std::string_view name;
  bool takesValue;
};

// How the command takes its options: through Args, or left to right as the bridge does.
enum class Reading { args, leftToRight };

struct Syntax {
  std::vector<std::string_view> words;
  std::vector<Option> options;  // in the order the command reads them
  Reading reading;
  // The number of plain words the command takes, given the words left after the options.
  std::size_t (*wordCount)(std::span<const std::string>);
  std::string_view usage;
};

std::size_t none(std::span<const std::string>) { return 0; }
std::size_t one(std::span<const std::string>) { return 1; }
// "hooks" and "mcp" take a target after them; the other actions stand alone.
std::size_t installWords(std::span<const std::string> words) {
  // "install hooks claude" leaves [hooks, claude] and allows 2; "install autostart extra" allows
  // 1, so "extra" is reported unknown.
  return !words.empty() && (words.front() == "hooks" || words.front() == "mcp") ? 2 : 1;
}

const std::vector<Syntax>& syntaxes() {
  static const std::vector<Syntax> table = {
      {{"version", "-v", "--version"}, {}, Reading::args, none, "usage: version"},
      {{"bridge"},
       {{"--source", true}, {"--event", true}, {"--timeout", true}},
       Reading::leftToRight,
       none,
       "usage: bridge --source <cursor|claude|codex> [--event NAME] [--timeout SEC]  (hook entry point: the "
       "event's JSON on standard input)"},
      {{"mode"},
       {{"--conversation", true}, {"--project", true}, {"--topic", true}},
       Reading::args,
       one,
       "usage: mode <name> [--conversation ID] [--project NAME] [--topic TEXT]"},
      {{"confirm"},
       {{"--title", true},
        {"--detail", true},
        {"--option", true},
        {"--default", true},
        {"--timeout", true},
        {"--id", true},
        {"--conversation", true},
        {"--project", true},
        {"--topic", true},
        {"--allow-multiple", false},
        {"--source", true},
        {"--cwd", true}},
       Reading::args,
       none,
       "usage: confirm [--title T] [--detail D] [--option O ...] [--default O] [--timeout N] [--id ID] "
       "[--conversation ID] [--project NAME] [--topic TEXT] [--allow-multiple] [--source NAME] [--cwd DIR]"},
      {{"status"}, {{"--json", false}}, Reading::args, none, "usage: status [--json]"},
      {{"pair"},
       {{"--code", true}, {"--address", true}, {"--device-name", true}},
       Reading::args,
       none,
       "usage: pair --code 123456 [--address host:port] [--device-name NAME]"},
      {{"caffeinate"}, {}, Reading::args, one, "usage: caffeinate on|off|status"},
      {{"install"}, {}, Reading::args, installWords,
       "usage: install autostart|hooks [cursor|claude|codex|all]|mcp [cursor]|all"},
      {{"uninstall"}, {}, Reading::args, one, "usage: uninstall autostart"},
      {{"pair-window"}, {}, Reading::args, none, "usage: pair-window"},
      {{"log"}, {{"-n", true}, {"-f", false}, {"--follow", false}}, Reading::args, none, "usage: log [-n 50] [-f|--follow]"},
  };
  return table;
}

const Syntax* syntaxOf(std::string_view command) {
  for (const Syntax& s : syntaxes()) {
    // The first row listing the word wins; any word in no row yields nullptr.
    if (std::ranges::find(s.words, command) != s.words.end()) return &s;
  }
  return nullptr;
}

bool isHelp(std::string_view a) { return a == "--help" || a == "-h"; }

// What the command's own reads leave over.
std::vector<std::string> leftOver(const Syntax& syntax, const std::vector<std::string>& args) {
  // Each option name skips itself and its next element. A name in last position is dropped too,
  // since neither branch keeps it: ["--source","claude","x","--event"] leaves ["x"].
  if (syntax.reading == Reading::leftToRight) {
    std::vector<std::string> left;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const bool option = std::ranges::any_of(syntax.options, [&](const Option& o) { return o.name == args[i]; });
      if (option && i + 1 < args.size()) ++i;
      else if (!option) left.push_back(args[i]);
    }
    return left;
  }
  // Options are removed in table order, as the command reads them, so an earlier value option
  // takes its value first: for confirm, "--title --detail x" makes "--detail" the title and leaves
  // ["x"].
  Args rest(args);
  for (const Option& o : syntax.options) {
    if (o.takesValue) (void)rest.argMany(o.name);
    else
      while (rest.flag(o.name)) {
      }
  }
  std::vector<std::string> left = rest.items();
  // A value option in last position keeps its name there; the command ignores it.
  if (!left.empty() &&
      std::ranges::any_of(syntax.options, [&](const Option& o) { return o.takesValue && o.name == left.back(); }))
    left.pop_back();
  return left;
}

}  // namespace

ArgumentCheck checkArguments(std::string_view command, const std::vector<std::string>& args) {
  const Syntax* syntax = syntaxOf(command);
  // An unknown command gets the default verdict, run, so this check never blocks words outside the
  // table.
  if (!syntax) return {};
  const std::vector<std::string> left = leftOver(*syntax, args);
  // Help is tested before misspelt options, so "-h" left anywhere wins over an unknown "--foo".
  if (std::ranges::any_of(left, isHelp)) return {ArgumentCheck::Verdict::help, {}};
  // No command takes a plain word that begins with "-": such a word is a misspelt option.
  for (const std::string& a : left) {
    // "install hooks --dry-run" leaves [hooks, --dry-run] and reports "--dry-run" here, before any
    // word count.
    if (a.starts_with("-")) return {ArgumentCheck::Verdict::unknown, a};
  }
  const std::size_t allowed = syntax->wordCount(left);
  // With "caffeinate on extra", allowed is 1 and left has 2 items, so left[1], "extra", is the
  // first surplus word reported.
  if (left.size() > allowed) return {ArgumentCheck::Verdict::unknown, left[allowed]};
  return {};
}

std::optional<std::string_view> usageLine(std::string_view command) {
  const Syntax* syntax = syntaxOf(command);
  if (!syntax) return std::nullopt;
  // The view points at a string literal held in the static table, so it stays valid after the
  // call.
  return syntax->usage;
}

}  // namespace flarepost::cli
