#pragma once
// Turns an agent's per-project folder name (the project's absolute path with
// separators and other marks written as dashes) back into a path, by walking
// the real file system from "/". No cache, no lock.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

struct EncodedPathDecoder {
  // Names in a folder ("." and ".." left out); empty when it cannot be listed.
  using FolderLister = std::function<std::vector<std::string>(const std::filesystem::path&)>;

  // Lists a folder of the real file system.
  static std::vector<std::string> listFolder(const std::filesystem::path& folder);

  // The project path for an encoded folder name; none only for "" and "-". Names that
  // match nothing on disk are split at dashes, so the result need not exist.
  static std::optional<std::string> decode(std::string_view encoded, const FolderLister& lister = listFolder);

  // One path component as agents write it: ASCII letters and digits stay, every other
  // character becomes "-" (two for a character beyond U+FFFF, as UTF-16 counts it).
  static std::string encodeSegment(std::string_view segment);
};

}  // namespace flarepost
