#include "core/detection/codex_turn_signals.h"

#include "core/detection/transcript_rows.h"
#include "platform/json_full.h"
#include "platform/line_reader.h"
#include "platform/text.h"

namespace flarepost {

namespace {

namespace json = platform::json;
namespace text = platform::text;
namespace rows = transcript_rows;
using Json = json::Json;
using Mode = CodexTurnSignals::Mode;

enum class Terminal { started, complete };

std::optional<Mode> stringMode(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string s = text::lower(text::trim(value->get_ref<const std::string&>()));
  if (s == "default") return Mode::defaultMode;
  if (s == "plan") return Mode::plan;
  return std::nullopt;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<Mode> modeFromCollaboration(const Json* value) {
  if (auto m = stringMode(value)) return m;
  if (value && value->is_object()) return stringMode(member(*value, "mode"));
  return std::nullopt;
}

std::optional<Mode> modeFromRow(const Json& row) {
  if (const Json* payload = json::getObject(row, "payload")) {
    if (auto m = stringMode(member(*payload, "collaboration_mode_kind"))) return m;
    if (auto m = modeFromCollaboration(member(*payload, "collaboration_mode"))) return m;
    if (const Json* settings = json::getObject(*payload, "thread_settings"))
      if (auto m = modeFromCollaboration(member(*settings, "collaboration_mode"))) return m;
  }
  return modeFromCollaboration(member(row, "collaboration_mode"));
}

bool mentionsRequestUserInput(const Json& row) {
  const Json* payload = json::getObject(row, "payload");
  std::optional<std::string> name = payload ? json::getString(*payload, "name") : std::nullopt;
  if (!name) name = json::getString(row, "name");
  return text::lowerLettersAndDigits(name.value_or("")) == "requestuserinput";
}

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

class Walker {
 public:
  void feed(std::string_view line) {
    // Only rows that name a collaboration mode, carry a "name" or a task marker can
    // change a signal; the rest of a rollout is never parsed. The Kelvin sign
    // lower-cases to "k", so it may spell a marker too.
    if (line.find("collaboration_mode") == std::string_view::npos && line.find("\"name\"") == std::string_view::npos &&
        !platform::lines::containsIgnoringAsciiCase(line, "task") && line.find("\xE2\x84\xAA") == std::string_view::npos &&
        !rows::hasSignificantEscape(line))
      return;
    auto row = rows::parseRow(line);
    if (!row) return;
    if (auto m = modeFromRow(*row)) {
      mode_ = m;
      sign_ = true;
    }
    if (mentionsRequestUserInput(*row)) sign_ = true;
    if (auto t = terminal(*row)) {
      marker_ = t;
      if (*t == Terminal::complete) sign_ = true;
    }
  }
  CodexTurnSignals::Snapshot result() const {
    return CodexTurnSignals::Snapshot{mode_, marker_ == Terminal::complete, sign_};
  }

 private:
  std::optional<Mode> mode_;
  std::optional<Terminal> marker_;
  bool sign_ = false;
};

}  // namespace

std::optional<Mode> CodexTurnSignals::modeFromRawValue(std::string_view value) {
  if (value == "default") return Mode::defaultMode;
  if (value == "plan") return Mode::plan;
  return std::nullopt;
}

std::string_view CodexTurnSignals::rawValue(Mode mode) { return mode == Mode::plan ? "plan" : "default"; }

std::optional<CodexTurnSignals::Snapshot> CodexTurnSignals::inspect(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  try {
    Walker walker;
    if (!rows::feedValidLines(*path, [&](std::string_view line) { walker.feed(line); })) return std::nullopt;
    return walker.result();
  } catch (...) {
    return std::nullopt;
  }
}

CodexTurnSignals::Snapshot CodexTurnSignals::inspect(const std::vector<std::string>& lines) {
  Walker walker;
  try {
    for (const auto& line : lines) walker.feed(line);
  } catch (...) {
  }
  return walker.result();
}

bool CodexTurnSignals::allowsProseMultiChoiceConfirm(const std::optional<std::string>& path) {
  auto snapshot = inspect(path);
  return !snapshot || !snapshot->looksLikeCodexRollout;
}

}  // namespace flarepost
