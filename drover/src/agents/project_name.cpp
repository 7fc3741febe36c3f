/*
 * Takes the last path component after trimming white space and any trailing slashes or
 * backslashes.
 */
#include "drover/src/agents/project_name.h"

#include "platform/text.h"

namespace vireo_drover::agents {

std::string project_name_from_path(std::string_view path) {
  std::string trimmed = platform::text::trim(path);
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  if (trimmed.empty()) return std::string(path);
  auto cut = trimmed.find_last_of("/\\");
  // Either separator kind counts, so "a\\b/c" gives "c"; with no separator the whole trimmed text
  // comes back.
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

}  // namespace vireo_drover::agents
