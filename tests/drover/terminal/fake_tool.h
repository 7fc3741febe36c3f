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
    std::ofstream(path_) << "#!/bin/sh\n"
                         << "d=" << d << "\n"
                         << "n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/count\"\n"
                         << ": > \"$d/args.$n\"\n"
                         << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args.$n\"; done\n"
                         << "cat > \"$d/input.$n\"\n"
                         << "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
                         << "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
                         << "exit $(cat \"$d/code\" 2>/dev/null || echo 0)\n";
    ::chmod(path_.c_str(), 0755);
  }

  const fs::path& path() const { return path_; }
  void answer(int code, std::string_view out = {}, std::string_view err = {}) const {
    std::ofstream(records_ / "code") << code;
    std::ofstream(records_ / "out", std::ios::binary) << out;
    std::ofstream(records_ / "err", std::ios::binary) << err;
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
};

}  // namespace terminal_fakes
