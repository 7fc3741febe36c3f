/*
 * Maps a user's answer to a Claude Code plan onto one of four modes, and renders that mode either
 * as a PermissionRequest hook response or as a terminal menu digit. mode() classifies free text;
 * rawValue and modeFromRawValue convert between a mode and its name. responseJSON builds an allow
 * or deny decision, passing the tool input back as updatedInput.
 */
#include "core/detection/claude_plan_hook_output.h"

#include "core/foundation/confirm_choice.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace {

namespace json = platform::json;
namespace text = platform::text;
using Json = json::Json;
using Mode = ClaudePlanHookOutput::Mode;

// Missing, empty, unparsable or non-object input all become an empty object, so updatedInput is
// always an object.
Json parseJSONObject(const std::optional<std::string>& s) {
  if (!s || s->empty()) return Json::object();
  auto j = json::parse(*s);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

}  // namespace

std::optional<Mode> ClaudePlanHookOutput::modeFromRawValue(std::string_view value) {
  for (Mode m : {Mode::manual, Mode::acceptEdits, Mode::bypassPermissions, Mode::feedback})
    if (rawValue(m) == value) return m;
  return std::nullopt;
}

std::string_view ClaudePlanHookOutput::rawValue(Mode mode) {
  switch (mode) {
    case Mode::manual: return "manual";
    case Mode::acceptEdits: return "acceptEdits";
    case Mode::bypassPermissions: return "bypassPermissions";
    case Mode::feedback: return "feedback";
  }
  return "manual";
}

// Checks run in order and the first hit wins. "Yes, and bypass permissions" is caught by the
// bypass test before the broader "yes" prefix could make it manual. Anything unrecognized,
// including free text, becomes feedback, while an empty choice becomes manual.
Mode ClaudePlanHookOutput::mode(std::string_view choice) {
  const std::string trimmed = text::trim(choice);
  const std::string c = text::lower(trimmed);
  if (c == text::lower(bypassLabel) || text::contains(c, "bypass permission")) return Mode::bypassPermissions;
  if (c == text::lower(acceptEditsLabel) || text::contains(c, "manually approve")) return Mode::acceptEdits;
  if (c == text::lower(feedbackLabel) || text::startsWith(c, "tell claude")) return Mode::feedback;
  if (ConfirmChoice::isCustomOptionLabel(trimmed)) return Mode::feedback;
  if (c.empty() || text::startsWith(c, "yes") || c == "allow" || c == "manual") return Mode::manual;
  return Mode::feedback;
}

std::string ClaudePlanHookOutput::tuiInjectText(Mode mode) {
  switch (mode) {
    // Bypass sends 1, manual and acceptEdits both send 2, and feedback sends 3.
    case Mode::bypassPermissions: return "1";
    case Mode::feedback: return "3";
    case Mode::manual:
    case Mode::acceptEdits: return "2";
  }
  return "2";
}

std::string ClaudePlanHookOutput::responseJSON(Mode mode, const std::optional<std::string>& toolInputJSON,
                                               const std::optional<std::string>& feedbackMessage) {
  try {
    Json decision = Json::object();
    if (mode == Mode::feedback) {
      std::string m = feedbackMessage ? text::trim(*feedbackMessage) : std::string();
      // An empty message, or one that is only the feedback label, carries no content, so a fixed
      // text is sent in its place.
      if (m.empty() || text::equalsCaseInsensitive(m, feedbackLabel)) m = "User requested changes";
      decision["behavior"] = "deny";
      decision["message"] = m;
    } else {
      decision["behavior"] = "allow";
      decision["updatedInput"] = parseJSONObject(toolInputJSON);
      // Only non-manual modes add a setMode update scoped to the session; manual allows the call
      // without changing the permission mode.
      if (mode != Mode::manual) {
        decision["updatedPermissions"] = Json::array(
            {Json{{"type", "setMode"}, {"mode", std::string(rawValue(mode))}, {"destination", "session"}}});
      }
    }
    Json response{{"hookSpecificOutput", Json{{"hookEventName", "PermissionRequest"}, {"decision", decision}}}};
    return json::compact(response);
  } catch (...) {
    // Never an approval by accident: no decision lets Claude Code ask as usual.
    return "{}";
  }
}

}  // namespace flarepost
