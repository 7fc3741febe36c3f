/*
 * Finds Codex's newest request-user-input function call that has no matching function_call_output
 * later in the rollout, and reports where any one call id stands. InputWalker streams rows oldest
 * first and keeps at most one open request, clearing it when an output with the same call id
 * arrives. A cheap text test skips rows that cannot change that state before any parse happens.
 * parseCall and parseInputQuestion accept several spellings of each key. callState walks the same
 * file for one given id, using a similar literal pre-filter.
 */
#include "core/detection/codex_user_input_transcript.h"

#include <algorithm>
#include <string_view>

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
using Pending = CodexUserInputTranscript::Pending;
using Question = CodexUserInputTranscript::Question;
using Option = CodexUserInputTranscript::Option;

// Keys are tried in the given order and the first non-empty string wins, so "call_id" beats "id"
// when both are present.
std::optional<std::string> firstNonEmpty(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto v = rows::nonEmpty(obj, key)) return v;
  return std::nullopt;
}

std::optional<std::string> callId(const Json& payload) { return firstNonEmpty(payload, {"call_id", "callId", "id"}); }

// Arguments may be an object or a JSON string holding an object. A string that fails to parse, or
// parses to a non-object, gives nullopt and so drops the call.
std::optional<Json> argumentsValue(const Json& payload) {
  auto it = payload.find("arguments");
  if (it == payload.end()) return std::nullopt;
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto parsed = json::parse(it->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return parsed;
  }
  return std::nullopt;
}

std::optional<Question> parseInputQuestion(const Json& q) {
  Question out;
  auto questionText = firstNonEmpty(q, {"question", "prompt", "label"});
  if (!questionText) return std::nullopt;
  out.text = std::move(*questionText);
  out.header = rows::nonEmpty(q, "header");
  out.id = rows::nonEmpty(q, "id");
  // The first multi-select key present decides, even when its value is false; with no such key the
  // question stays single-select.
  for (const char* key : {"multiSelect", "multi_select", "isMultiple", "allowsMultiple", "multiple"}) {
    if (auto b = json::getBool(q, key)) {
      out.multiSelect = *b;
      break;
    }
  }
  const Json* options = json::getArray(q, "options");
  // A question without an options array is dropped. So is one whose entries all lack a usable
  // label: a string entry is its own label, an object takes label, text, value or name, and other
  // kinds are skipped.
  if (!options) return std::nullopt;
  for (const auto& o : *options) {
    if (o.is_string()) {
      if (auto label = rows::nonEmpty(&o)) out.options.push_back(Option{std::move(*label), std::nullopt});
    } else if (o.is_object()) {
      auto label = firstNonEmpty(o, {"label", "text", "value", "name"});
      if (label) out.options.push_back(Option{std::move(*label), firstNonEmpty(o, {"description", "detail"})});
    }
  }
  if (out.options.empty()) return std::nullopt;
  return out;
}

std::optional<Pending> parseCall(const Json& payload) {
  auto id = callId(payload);
  if (!id) return std::nullopt;
  auto args = argumentsValue(payload);
  if (!args) return std::nullopt;
  const Json* questions = rows::objectList(*args, "questions");
  if (!questions) return std::nullopt;
  Pending p{std::move(*id), {}};
  for (const auto& q : *questions)
    if (auto parsed = parseInputQuestion(q)) p.questions.push_back(std::move(*parsed));
  if (p.questions.empty()) return std::nullopt;
  return p;
}

// Whether JSON writes the text literally: no character it may write as an escape.
bool plainText(const std::string& s) {
  // Any byte outside printable ASCII, or a quote, backslash or slash, makes the text non-plain;
  // for example "call_1" is plain and "a/b" is not.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\' && c != '/'; });
}

// The parts of a row that the walk reads.
const json::Shape kInputPayloadShape{{{"type"}, {"name"}, {"call_id"}, {"callId"}, {"id"}, {"arguments"}}};
const json::Shape kInputRowShape{{{"payload", &kInputPayloadShape}}};

// Walks rollout rows oldest first and keeps the newest request not yet answered.
class InputWalker {
 public:
  void feed(std::string_view line) {
    if (!mayMatter(line)) return;
    auto row = rows::parseRowShaped(line, kInputRowShape);
    if (!row) return;
    const Json* payload = json::getObject(*row, "payload");
    if (!payload) return;
    auto type = json::getString(*payload, "type");
    if (!type) return;
    const std::string kind = text::lower(*type);
    if (kind == "function_call") {
      if (text::lowerLettersAndDigits(json::getString(*payload, "name").value_or("")) != "requestuserinput") return;
      // A malformed call leaves the earlier open request in place, while a valid one replaces it
      // even if the earlier one was never answered.
      if (auto call = parseCall(*payload)) setCurrent(std::move(call));
    } else if (kind == "function_call_output") {
      auto id = callId(*payload);
      // Only an output naming the open request's id closes it; outputs for other calls change
      // nothing.
      if (id && current_ && *id == current_->callId) setCurrent(std::nullopt);
    }
  }
  // The rvalue qualifier moves the request out, so the result is taken once from a walker that is
  // finished.
  std::optional<Pending> result() && { return std::move(current_); }

 private:
  // Only request-user-input calls and, while one is open, outputs that name its id
  // can change the result; the bulk of a rollout (messages, other calls and their
  // outputs) is never parsed.
  bool mayMatter(std::string_view line) const {
    // A line with an escape may hide either word behind it, so it is always parsed.
    if (rows::hasSignificantEscape(line)) return true;
    if (!platform::text::containsIgnoringAsciiCase(line, "function_call")) return false;
    if (rows::mayHoldLooseWord(line, "requestuserinput")) return true;
    if (!current_) return false;
    // With a plain id, an output row that does not contain the id literally cannot close the
    // request and is skipped. With a non-plain id, every function_call row is parsed.
    return !plainCallId_ || line.find(current_->callId) != std::string_view::npos;
  }

  void setCurrent(std::optional<Pending> p) {
    current_ = std::move(p);
    // An id with characters that JSON may write as short escapes need not appear
    // literally in a row: then every output row is parsed.
    plainCallId_ = current_ && plainText(current_->callId);
  }

  bool plainCallId_ = false;
  std::optional<Pending> current_;
};

}  // namespace

// The custom answer goes last, so the list is one longer than options.
std::vector<std::string> CodexUserInputTranscript::Question::displayOptions() const {
  std::vector<std::string> out;
  out.reserve(options.size() + 1);
  for (const auto& o : options) out.push_back(rows::optionDisplayText(o.label, o.description));
  out.emplace_back(rows::kCustomAnswerOption);
  return out;
}

std::optional<Pending> CodexUserInputTranscript::pending(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  try {
    InputWalker walker;
    if (!rows::feedValidLines(*path, [&](std::string_view line) { walker.feed(line); })) return std::nullopt;
    return std::move(walker).result();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Pending> CodexUserInputTranscript::pending(const std::vector<std::string>& lines) {
  try {
    InputWalker walker;
    for (const auto& line : lines) walker.feed(line);
    return std::move(walker).result();
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

const json::Shape kCallPayloadShape{{{"type"}, {"call_id"}, {"callId"}, {"id"}}};
const json::Shape kCallRowShape{{{"payload", &kCallPayloadShape}}};

}  // namespace

CodexUserInputTranscript::CallState CodexUserInputTranscript::callState(const std::optional<std::string>& path,
                                                                      const std::string& wanted) {
  // Without a path the call may still exist, so the state is unreadable rather than absent; an
  // empty id can match nothing.
  if (!path || path->empty()) return CallState::unreadable;
  if (wanted.empty()) return CallState::absent;
  try {
    // A plain id appears literally in every row that names it.
    const bool plain = plainText(wanted);
    bool called = false;
    bool answered = false;
    const bool read = rows::feedValidLines(*path, [&](std::string_view line) {
      // Once an output is seen the remaining lines are skipped, so answered wins whether or not
      // the call row came first.
      if (answered) return;
      // For a plain id, a line with no escape and no literal occurrence of the id cannot name it,
      // so it is never parsed.
      if (plain && !rows::hasSignificantEscape(line) && line.find(wanted) == std::string_view::npos) return;
      auto row = rows::parseRowShaped(line, kCallRowShape);
      if (!row) return;
      const Json* payload = json::getObject(*row, "payload");
      if (!payload) return;
      const std::string kind = text::lower(json::getString(*payload, "type").value_or(""));
      // Both "function_call" and "function_call_output" pass this type test; other row types are
      // ignored.
      if (!kind.ends_with("call") && !kind.ends_with("call_output")) return;
      if (callId(*payload) != wanted) return;
      if (kind.ends_with("_output")) answered = true;
      else called = true;
    });
    if (!read) return CallState::unreadable;
    if (answered) return CallState::answered;
    return called ? CallState::awaitingOutput : CallState::absent;
  } catch (...) {
    return CallState::unreadable;
  }
}

bool CodexUserInputTranscript::injectionStillWarranted(const std::optional<std::string>& path) {
  // Unlike the Claude Code check, no path gives false here.
  if (!path || path->empty()) return false;
  return pending(path).has_value();
}

}  // namespace flarepost
