#pragma once
// Reading TOML files back with a real TOML parser: python's tomllib.
#include <filesystem>
#include <vector>

#include "platform/json_full.h"

namespace testsupport {

// What tomllib reads from each file, in order (one start of the system interpreter: python
// is slow to start, and slower still through a version manager's shim). A file it refuses
// fails the test and ends the list.
std::vector<platform::json::Json> tomlAsJson(const std::vector<std::filesystem::path>& files);

}  // namespace testsupport
