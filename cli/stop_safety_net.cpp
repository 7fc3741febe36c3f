#include "cli/stop_safety_net.h"

#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost::cli {

namespace {

std::optional<std::string> nonBlankText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string trimmed = platform::text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<std::string> StopSafetyNet::resolvedToolName(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* key : {"tool_name", "toolName", "name"}) {
    if (auto name = nonBlankText(payload, key)) return name;
  }
  for (const char* key : {"tool_call", "toolCall", "tool"}) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_object()) continue;
    if (auto name = nonBlankText(*it, "name")) return name;
    if (auto name = nonBlankText(*it, "tool_name")) return name;
  }
  return std::nullopt;
}

}  // namespace flarepost::cli
