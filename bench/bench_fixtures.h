#pragma once
// The lines of a real agent's file among the test fixtures, which the benchmarks build
// their inputs from (HARROW_FIXTURES_DIR names the folder).
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline std::vector<std::string> fixtureLines(const char* relative) {
  std::vector<std::string> out;
  std::ifstream in(std::filesystem::path(HARROW_FIXTURES_DIR) / relative, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// The text with every occurrence of `from` replaced by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace bench
