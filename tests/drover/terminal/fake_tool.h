#pragma once
// A recording stand-in for an outside program: every run leaves its arguments and
// standard input behind, then prints and exits as the test set.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace terminal_fakes {

namespace fs = std::filesystem;

struct Call {
  std::vector<std::string> args;  // without the program itself
  std::string input;
};

class FakeTool {
 public:
  // Writes the program at `path` (folders created); its records go to a folder beside it.
  explicit FakeTool(fs::path path) : path_(std::move(path)), records_(path_.string() + ".calls") {
    fs::create_directories(path_.parent_path());
    fs::create_directories(records_);
    const std::string d = "'" + records_.string() + "'";
    // Shell built-ins wherever possible: every child process costs time on a busy machine.
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "d=" << d << "\n"
                         << "n=0; [ -f \"$d/count\" ] && read n < \"$d/count\"; n=$((n+1)); echo $n > \"$d/count\"\n"
                         << ": > \"$d/args.$n\"\n"
                         << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args.$n\"; done\n"
                         << "cat > \"$d/input.$n\"\n"
                         << "if [ -f \"$d/fail-if\" ] && grep -qF -f \"$d/fail-if\" \"$d/input.$n\"; then exit 1; fi\n"
                         << "if [ -f \"$d/rules\" ]; then\n"
                         << "  tab=$(printf '\\t')\n"
                         << "  while IFS=\"$tab\" read -r a b c o; do\n"
                         << "    if [ \"$a\" = \"$1\" ] && [ \"$b\" = \"$2\" ]; then cat \"$d/$o\"; exit \"$c\"; fi\n"
                         << "  done < \"$d/rules\"\n"
                         << "fi\n"
                         << "[ -s \"$d/out\" ] && cat \"$d/out\"\n"
                         << "[ -s \"$d/err\" ] && cat \"$d/err\" >&2\n"
                         << "c=0; [ -f \"$d/code\" ] && read c < \"$d/code\"\n"
                         << "exit $c\n";
    ::chmod(path_.c_str(), 0755);
  }

  const fs::path& path() const { return path_; }
  void answer(int code, std::string_view out = {}, std::string_view err = {}) const {
    std::ofstream(records_ / "code") << code;
    std::ofstream(records_ / "out", std::ios::binary) << out;
    std::ofstream(records_ / "err", std::ios::binary) << err;
  }

  // Runs whose first two arguments are `first` and `second` answer with this instead.
  void answer_for(std::string_view first, std::string_view second, int code, std::string_view out = {}) {
    const std::string file = "rule-out." + std::to_string(++rules_);
    std::ofstream(records_ / file, std::ios::binary) << out;
    // Later rules for the same arguments come first.
    std::string old = fs::exists(records_ / "rules") ? testsupport::readFile(records_ / "rules") : "";
    std::ofstream(records_ / "rules", std::ios::binary)
        << first << '\t' << second << '\t' << code << '\t' << file << '\n' << old;
  }
  // Runs whose standard input holds `text` exit with 1.
  void fail_when_input_contains(std::string_view text) const {
    std::ofstream(records_ / "fail-if", std::ios::binary) << text;
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int n = 1;; ++n) {
      const fs::path args = records_ / ("args." + std::to_string(n));
      if (!fs::exists(args)) break;
      Call c;
      const std::string raw = testsupport::readFile(args);
      std::size_t i = 0;
      while (i < raw.size()) {
        std::size_t end = raw.find('\0', i);
        c.args.push_back(raw.substr(i, end - i));
        i = end + 1;
      }
      c.input = testsupport::readFile(records_ / ("input." + std::to_string(n)));
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  fs::path path_;
  fs::path records_;
  int rules_ = 0;
};

}  // namespace terminal_fakes
