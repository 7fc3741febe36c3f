/*
 * Decides whether a merge may write into an agent's settings JSON. shapeRefusal compares one
 * value's JSON type with the wanted object or list and, on a mismatch, builds a message naming the
 * file, the key and both kinds. hooksShapeRefusal applies it first to the root's "hooks" and then
 * to each listed event inside it. isBlank tells whether a file's bytes hold nothing but ASCII
 * white space.
 */
#include "platform/agent_settings_shape.h"

#include "platform/json_full.h"

namespace platform::agent_settings {

std::optional<std::string> shapeRefusal(const std::filesystem::path& file, std::string_view key,
                                        const json::Json* value, JsonShape wanted) {
  // An absent or null value holds nothing of the user's, so the merge may write there.
  if (!value || value->is_null()) return std::nullopt;
  if (wanted == JsonShape::object ? value->is_object() : value->is_array()) return std::nullopt;
  // With null already ruled out, any type other than object, list, string or boolean can only be a
  // number.
  const char* kind = value->is_object()    ? "an object"
                     : value->is_array()   ? "a list"
                     : value->is_string()  ? "a string"
                     : value->is_boolean() ? "true or false"
                                           : "a number";
  return file.string() + ": " + std::string(key) + " holds " + kind + " where " +
         (wanted == JsonShape::object ? "an object" : "a list") + " belongs; it was left unchanged";
}

std::optional<std::string> hooksShapeRefusal(const std::filesystem::path& file, const json::Json& root,
                                             const std::vector<std::string>& events) {
  auto hooks = root.find("hooks");
  if (hooks == root.end() || hooks->is_null()) return std::nullopt;
  // A "hooks" that is no object is refused before any event inside it is looked at.
  if (!hooks->is_object()) return shapeRefusal(file, "\"hooks\"", &*hooks, JsonShape::object);
  for (const auto& name : events) {
    auto it = hooks->find(name);
    if (it == hooks->end()) continue;
    // Events are tried in the given order and the first refusal is returned; with events {"A",
    // "B"} both wrong, only "hooks"."A" is named.
    if (auto refused = shapeRefusal(file, "\"hooks\".\"" + name + "\"", &*it, JsonShape::list)) return refused;
  }
  return std::nullopt;
}

bool isBlank(std::string_view bytes) {
  // An empty view has no byte outside the set, so it counts as blank too.
  return bytes.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace platform::agent_settings
