/*
 * Scans a Codex rollout row by row and reports the last collaboration mode seen, whether the
 * newest task marker is a completion, and whether any row carried a Codex sign. SignalWalker holds
 * that state. Each line goes first through feedFast, which builds only the members named in the
 * shapes, and falls back to feed, a full parse, when the fast parser cannot decide. inspect drives
 * the walk over a file or a line list, and allowsProseMultiChoiceConfirm refuses once a Codex sign
 * shows.
 */
#include "core/detection/codex_turn_signals.h"

#include "core/detection/transcript_rows.h"
#include "platform/json_full.h"
#include "platform/json_line.h"
#include "platform/line_reader.h"
#include "platform/text.h"

namespace flarepost {

namespace {

namespace json = platform::json;
namespace text = platform::text;
namespace rows = transcript_rows;
using Json = json::Json;
using SignalMode = CodexTurnSignals::Mode;

enum class Terminal { started, complete };

// Case and surrounding spaces are ignored here, unlike modeFromRawValue: " Plan " maps to plan,
// and any other string gives nullopt.
std::optional<SignalMode> stringMode(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string s = text::lower(text::trim(value->get_ref<const std::string&>()));
  if (s == "default") return SignalMode::defaultMode;
  if (s == "plan") return SignalMode::plan;
  return std::nullopt;
}

const Json* signalMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// collaboration_mode may be a bare string or an object with a "mode" member; both forms are
// accepted.
std::optional<SignalMode> modeFromCollaboration(const Json* value) {
  if (auto m = stringMode(value)) return m;
  if (value && value->is_object()) return stringMode(signalMember(*value, "mode"));
  return std::nullopt;
}

// Sources are tried in order: payload collaboration_mode_kind, payload collaboration_mode, payload
// thread_settings.collaboration_mode, and only then the row's own collaboration_mode.
std::optional<SignalMode> modeFromRow(const Json& row) {
  if (const Json* payload = json::getObject(row, "payload")) {
    if (auto m = stringMode(signalMember(*payload, "collaboration_mode_kind"))) return m;
    if (auto m = modeFromCollaboration(signalMember(*payload, "collaboration_mode"))) return m;
    if (const Json* settings = json::getObject(*payload, "thread_settings"))
      if (auto m = modeFromCollaboration(signalMember(*settings, "collaboration_mode"))) return m;
  }
  return modeFromCollaboration(signalMember(row, "collaboration_mode"));
}

bool mentionsRequestUserInput(const Json& row) {
  const Json* payload = json::getObject(row, "payload");
  std::optional<std::string> name = payload ? json::getString(*payload, "name") : std::nullopt;
  if (!name) name = json::getString(row, "name");
  // Only letters and digits are compared, so "request_user_input" and "requestUserInput" both
  // match.
  return text::lowerLettersAndDigits(name.value_or("")) == "requestuserinput";
}

// The payload's type is used before the row's, and each marker is accepted with or without an
// underscore.
std::optional<Terminal> terminal(const Json& row) {
  const Json* payload = json::getObject(row, "payload");
  std::optional<std::string> type = payload ? json::getString(*payload, "type") : std::nullopt;
  if (!type) type = json::getString(row, "type");
  if (!type) return std::nullopt;
  const std::string t = text::lower(*type);
  if (t == "task_started" || t == "taskstarted") return Terminal::started;
  if (t == "task_complete" || t == "taskcomplete") return Terminal::complete;
  return std::nullopt;
}

// The parts of a row that the signals read.
const json::Shape kSettingsShape{{{"collaboration_mode"}}};
// These shapes name the members that modeFromRow, mentionsRequestUserInput and terminal read,
// which is what the fast parser builds.
const json::Shape kSignalPayloadShape{{{"collaboration_mode_kind"},
                                 {"collaboration_mode"},
                                 {"thread_settings", &kSettingsShape},
                                 {"name"},
                                 {"type"}}};
const json::Shape kSignalRowShape{{{"payload", &kSignalPayloadShape}, {"collaboration_mode"}, {"name"}, {"type"}}};

class SignalWalker {
 public:
  // Every row is read by the fast parser, which checks UTF-8 and builds only the few
  // members the signals read; false when it cannot tell (feed() then decides).
  bool feedFast(std::string_view line) {
    Json row;
    switch (json::parseRecordShaped(line, nullptr, kSignalRowShape, row)) {
      case json::FastRecord::built:
        if (row.is_object()) apply(row);
        return true;
      case json::FastRecord::skipped:
        return true;
      case json::FastRecord::unknown:
        break;
    }
    return false;
  }

  void feed(std::string_view line) {
    if (auto row = rows::parseRow(line)) apply(*row);
  }

  // A mode, a request-user-input name or a task-complete marker each mark the file as a Codex
  // rollout. A task-started marker alone does not, though it still replaces the newest marker.
  void apply(const Json& row) {
    if (auto m = modeFromRow(row)) {
      mode_ = m;
      sign_ = true;
    }
    if (mentionsRequestUserInput(row)) sign_ = true;
    if (auto t = terminal(row)) {
      marker_ = t;
      if (*t == Terminal::complete) sign_ = true;
    }
  }

  // endedWithTaskComplete holds only when the newest marker is a completion; a task_started after
  // it turns it back to false.
  CodexTurnSignals::Snapshot result() const {
    return CodexTurnSignals::Snapshot{mode_, marker_ == Terminal::complete, sign_};
  }

 private:
  std::optional<SignalMode> mode_;
  std::optional<Terminal> marker_;
  bool sign_ = false;
};

}  // namespace

std::optional<SignalMode> CodexTurnSignals::modeFromRawValue(std::string_view value) {
  if (value == "default") return SignalMode::defaultMode;
  if (value == "plan") return SignalMode::plan;
  return std::nullopt;
}

std::string_view CodexTurnSignals::rawValue(SignalMode mode) { return mode == SignalMode::plan ? "plan" : "default"; }

std::optional<CodexTurnSignals::Snapshot> CodexTurnSignals::inspect(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  try {
    SignalWalker walker;
    // feedLines returning false means the file could not be read. That is reported as nullopt
    // rather than as an empty snapshot.
    if (!rows::feedLines(
            *path, [&](std::string_view line) { return walker.feedFast(line); },
            [&](std::string_view line) { walker.feed(line); }))
      return std::nullopt;
    return walker.result();
  } catch (...) {
    return std::nullopt;
  }
}

CodexTurnSignals::Snapshot CodexTurnSignals::inspect(const std::vector<std::string>& lines) {
  SignalWalker walker;
  // An exception ends the walk early but keeps what was gathered so far, whereas the path overload
  // returns nullopt.
  try {
    for (const auto& line : lines)
      if (!walker.feedFast(line)) walker.feed(line);
  } catch (...) {
  }
  return walker.result();
}

bool CodexTurnSignals::allowsProseMultiChoiceConfirm(const std::optional<std::string>& path) {
  auto snapshot = inspect(path);
  // With no snapshot (no path or an unreadable file), prose confirm is allowed; it is refused only
  // once a Codex sign was seen.
  return !snapshot || !snapshot->looksLikeCodexRollout;
}

}  // namespace flarepost
