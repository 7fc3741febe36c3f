#pragma once
// Shared by the fuzz targets. Each target defines LLVMFuzzerTestOneInput, which must
// return 0 and stay quiet for every input; a broken promise calls FUZZ_CHECK, which
// aborts so that both libFuzzer and the replay driver report the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Targets work with JSON values and records.
#include "platform/json_full.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz_support {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input split at line feeds (a final line feed adds no empty line).
inline std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The input cut at the first NUL into two texts (the second empty when there is none).
inline std::pair<std::string_view, std::string_view> split2(std::string_view s) {
  const std::size_t at = s.find('\0');
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + 1)};
}

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
  std::abort();
}

// A private folder for the process, made on first use and set as HOME, HARROW_HOME and
// CODEX_HOME's parent, so that targets that read or write files never touch a real home.
// The path is never destroyed: the clean-up at exit still reads it.
inline const std::filesystem::path& scratchHome() {
  static const std::filesystem::path* const home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "harrow-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp", __FILE__, __LINE__);
    const auto* p = new std::filesystem::path(pattern);
    ::setenv("HOME", p->c_str(), 1);
    ::setenv("HARROW_HOME", (*p / ".harrow").c_str(), 1);
    ::unsetenv("CODEX_HOME");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchHome(), ec);
    });
    return p;
  }();
  return *home;
}

}  // namespace fuzz_support

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : fuzz_support::fail(#cond, __FILE__, __LINE__))
