#pragma once
// A folder for a benchmark's generated files, removed when the benchmark process ends.
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/files.h"

namespace bench {

class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix)
      : path_(platform::files::tempDir() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
