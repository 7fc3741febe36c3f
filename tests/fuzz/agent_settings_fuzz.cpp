// An agent's settings file as the user keeps it: merging our hook entries into it never
// fails badly, and merging twice changes nothing the second time.
#include "core/installer/agent_hooks.h"
#include "platform/files.h"
#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {
std::string readAll(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = fuzz_support::scratchHome() / "agent-settings";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path path = dir / "settings.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (size) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
  }
  if (flarepost::Installer::mergeClaudeSettings(path)) {
    const std::string once = readAll(path);
    FUZZ_CHECK(flarepost::Installer::mergeClaudeSettings(path).has_value());
    FUZZ_CHECK(readAll(path) == once);
  }
  return 0;
}
