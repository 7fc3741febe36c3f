// The settings file as any program or person may have left it: reading never fails, and
// what is read writes back to a record that reads the same.
#include "platform/json_full.h"
#include "core/foundation/config.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::Config;
using flarepost::Paths;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::scratchHome();
  const auto path = Paths::configFile();
  std::filesystem::create_directories(path.parent_path());
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (size) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
  }
  auto config = Config::tryLoad();
  FUZZ_CHECK(config.has_value());
  FUZZ_CHECK(Config::fromJson(config->toJson()) == *config);
  return 0;
}
