// Codex's config.toml as the user keeps it, edited line by line. Turning hooks on twice
// finds them on the second time; the model line written is the one read back.
// Input: the file, optionally followed by a NUL and a model id.
#include "core/installer/codex_config_toml.h"
#include "tests/fuzz/fuzz_support.h"

namespace toml = flarepost::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, model] = fuzz_support::split2(fuzz_support::text(data, size));
  if (auto edited = toml::tomlWithHooksFeature(file)) {
    FUZZ_CHECK(!toml::tomlWithHooksFeature(*edited).has_value());
  }
  if (auto withModel = toml::tomlWithTopLevelModel(file, model)) {
    auto again = toml::tomlWithTopLevelModel(*withModel, model);
    FUZZ_CHECK(again.has_value() && *again == *withModel);
  }
  (void)toml::tomlBasicString(file);
  return 0;
}
