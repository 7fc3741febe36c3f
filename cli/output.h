#pragma once
// Lines on standard output and standard error (stdio only: no stream objects to set up).
#include <cstdio>
#include <string_view>

namespace flarepost::cli {

inline void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

inline void eprint(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace flarepost::cli
