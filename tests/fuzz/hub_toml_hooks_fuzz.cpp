// A TOML configuration whose "[[hooks]]" tables the hub edits as text: the segments give
// the file back, rebuilding a rebuilt file gives it again, and a rendered table parses to
// the entry it was made from. Input: the file, optionally a NUL and a command.
#include "drover/src/agents/toml_hooks.h"
#include "platform/text.h"
#include "platform/toml_lines.h"
#include "tests/fuzz/fuzz_support.h"

namespace toml_hooks = vireo_drover::agents::toml_hooks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [file, command] = fuzz_support::split2(fuzz_support::text(data, size));
  (void)toml_hooks::detect_conflicting_hooks_key(file);
  const auto segments = toml_hooks::parse_segments(file);
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += '\n';
    joined += segments[i].text;
  }
  FUZZ_CHECK(joined == file);
  for (const auto& s : segments) (void)toml_hooks::is_hub_made_command(s.entry.command);

  const toml_hooks::TomlHookEntry entry{"Stop", std::string(""), std::string(command), 30};
  const std::string rebuilt = toml_hooks::rebuild(segments, {entry}, "vireo hub hooks");
  // Installing twice writes nothing the second time. (A file that ends inside a value is
  // refused before it is rebuilt.)
  const std::string again = toml_hooks::rebuild(toml_hooks::parse_segments(rebuilt), {entry}, "vireo hub hooks");
  if (!platform::toml::scan(file).unterminated) FUZZ_CHECK(again == rebuilt);
  const auto rendered = toml_hooks::parse_segments(toml_hooks::render_hook(entry));
  bool found = false;
  for (const auto& s : rendered) found = found || (s.kind == toml_hooks::Segment::Kind::hook && s.entry == entry);
  if (platform::text::isValidUtf8(command)) FUZZ_CHECK(found);
  return 0;
}
