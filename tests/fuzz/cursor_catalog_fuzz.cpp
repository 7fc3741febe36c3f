// Cursor's catalog texts as its database holds them (headers, agents-window membership
// and projects, file URLs), and the conversation ids and folders that name transcript
// files: nothing fails badly, and no id or folder leads outside the projects folder.
#include <fstream>

#include "core/catalog/cursor_composer_catalog.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

using flarepost::CursorComposerCatalog;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Parts cut at NULs: headers, membership, projects, a conversation id, a working folder.
  std::vector<std::string_view> parts;
  std::string_view rest = fuzz_support::text(data, size);
  for (std::size_t at; parts.size() < 4 && (at = rest.find('\0')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  parts.push_back(rest);
  parts.resize(5);

  for (const auto& header : CursorComposerCatalog::parseHeaders(parts[0])) {
    FUZZ_CHECK(!header.composerId.empty() && !header.composerId.starts_with("empty"));
    FUZZ_CHECK(header.composerId == platform::text::trim(header.composerId));
  }
  for (const auto& [conversation, path] : CursorComposerCatalog::parseProjectPaths(parts[1], parts[2]))
    FUZZ_CHECK(!path.empty());
  for (std::string_view text : parts)
    if (auto value = platform::json::parse(text)) (void)CursorComposerCatalog::workspacePath(*value);

  // A projects folder with one real transcript, so that lookups can find something.
  static const fs::path root = [] {
    const fs::path r = fuzz_support::scratchHome() / "cursor-projects";
    const fs::path id = "0b8f5c2e-1111-4222-8333-944455556666";
    fs::create_directories(r / "Users-me-proj" / "agent-transcripts" / id);
    std::ofstream(r / "Users-me-proj" / "agent-transcripts" / id / (id.string() + ".jsonl")) << "{}\n";
    return r;
  }();
  const std::string id(parts[3]);
  const std::string cwd(parts[4]);
  const std::string encoded = CursorComposerCatalog::encodeProjectDir(cwd);
  FUZZ_CHECK(encoded.find('/') == std::string::npos && encoded != "..");
  if (CursorComposerCatalog::isSafeComposerId(id)) {
    FUZZ_CHECK(id.find('/') == std::string::npos && id.find('\0') == std::string::npos);
    FUZZ_CHECK(id != "." && id != "..");
  }
  if (auto path = CursorComposerCatalog::transcriptPath(id, cwd, root)) {
    FUZZ_CHECK(fs::path(*path).lexically_normal().string().starts_with(root.string() + "/"));
    FUZZ_CHECK(CursorComposerCatalog::isSafeComposerId(id));
  }
  return 0;
}
