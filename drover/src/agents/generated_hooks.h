/*
 * Declares paired install and uninstall functions for the cline, hermes and opencode profiles.
 * Each takes the agent's HookProfile and a target path. Success is an empty expected and failure
 * is a message string.
 */
#pragma once
// Installation and removal for the agents that run generated scripts or plugins.
#include <expected>
#include <filesystem>
#include <string>

#include "drover/src/agents/profiles.h"

namespace vireo_drover::agents::profiles::generated_hooks {

std::expected<void, std::string> install_cline(const HookProfile& profile, const std::filesystem::path& folder);
std::expected<void, std::string> uninstall_cline(const HookProfile& profile, const std::filesystem::path& folder);
std::expected<void, std::string> install_hermes(const HookProfile& profile, const std::filesystem::path& folder);
std::expected<void, std::string> uninstall_hermes(const HookProfile& profile, const std::filesystem::path& folder);
// The opencode target is the plugin file itself, not a folder. Its profile row also carries
// plugin_config_path for a second settings file.
std::expected<void, std::string> install_opencode(const HookProfile& profile, const std::filesystem::path& plugin_path);
std::expected<void, std::string> uninstall_opencode(const HookProfile& profile,
                                                    const std::filesystem::path& plugin_path);

}  // namespace vireo_drover::agents::profiles::generated_hooks
