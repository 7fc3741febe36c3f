#pragma once
// Finding helper executables by name the way a user's shell would, for terminal focus.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireo_drover::agents::executable {

// The usual install folders searched after PATH and the login shell's PATH.
std::vector<std::string> default_fixed_folders();

// An existing path given with a "/", else "which", else the first folder in sorted byte
// order (PATH, the login shell's PATH, the fixed folders, per-user tool folders) that
// holds the name. Only absolute folders count, and only executable regular files.
std::optional<std::filesystem::path> find_binary_exact(std::string_view name);
std::optional<std::filesystem::path> find_binary_exact(std::string_view name,
                                                       const std::vector<std::string>& fixed_folders);
std::optional<std::filesystem::path> find_binary_generic(std::string_view name);

// SHELL when set, valid and not blank; else "/bin/zsh".
std::string user_shell();

}  // namespace vireo_drover::agents::executable
