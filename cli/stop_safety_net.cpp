/*
 * Handles the hook bridge's questions on top of JSON payloads. On an end-of-turn event, handle
 * logs the payload and takes the assistant's last text from the payload or its transcript. It runs
 * the detector and, after three dedupe gates (the ask-user tracker, the prose tracker and the
 * fingerprint store's claim), sends one confirm request over IPC. On a pre-tool event,
 * handleBuiltInAskQuestion reads a picker question from the payload, or polls the transcript for
 * it, and relays it once per prompt hash per window. Trackers are small JSON maps of key to epoch
 * seconds, rewritten under a file lock and pruned on every write; ring logs get one appended line
 * per event. Every entry point swallows exceptions, so a failure only drops an alert or a log
 * line.
 */
#include "cli/stop_safety_net.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "core/detection/multi_choice_prompt_detector.h"
#include "core/detection/prose_alert_fingerprint_store.h"
#include "core/foundation/host_context.h"
#include "core/foundation/ipc.h"
#include "core/foundation/ipc_client.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/line_reader.h"
#include "platform/locked_update.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/text_budget.h"

namespace flarepost::cli {

using Json = StopSafetyNet::Json;

namespace {

namespace text = platform::text;
namespace detector = MultiChoicePromptDetector;

constexpr mode_t kPrivateMode = 0600;  // ring logs hold prompts and tool inputs
// Shared key for every event without a conversation id, so such events dedupe against each other.
constexpr std::string_view kNoCid = "<no-cid>";
// Prompt used when a question payload names none, which keeps BuiltInQuestion's prompt non-empty.
constexpr std::string_view kDefaultPrompt = "Cursor is asking for a choice.";
// Upper bound that capped applies to every option list.
constexpr std::size_t kMaxOptions = 8;

// Only a string member counts; numbers, nulls and non-object inputs give nullopt, as does a value
// that trims to nothing.
std::optional<std::string> nonBlankText(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return StopSafetyNet::trimmed(it->get_ref<const std::string&>());
}

// Keys are tried in the given order, so an earlier key wins even when later ones also hold text; a
// blank earlier value falls through to the next key.
std::optional<std::string> firstNonBlank(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto value = nonBlankText(obj, key)) return value;
  }
  return std::nullopt;
}

// Returns null for a non-object or a missing key; the pointer refers into obj and is valid only
// while obj is.
const Json* fieldOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An empty array passes vacuously, so callers that need at least one element check emptiness
// themselves, as questionFromAskQuestionInput does.
bool isListOf(const Json* value, bool (Json::*is)() const noexcept) {
  if (!value || !value->is_array()) return false;
  for (const auto& e : *value) {
    if (!(e.*is)()) return false;
  }
  return true;
}

// Fractional seconds, the unit stored in trackers and compared against the window constants.
double secondsSince1970(StopSafetyNet::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double nowSeconds() { return secondsSince1970(StopSafetyNet::env().now()); }

// Whole-second UTC in a fixed 20-character form; if conversion or formatting fails, the epoch
// string is returned so a log line still gets a timestamp.
std::string isoTimestamp(StopSafetyNet::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::gmtime_r(&secs, &tm)) return "1970-01-01T00:00:00Z";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "1970-01-01T00:00:00Z";
  return buf;
}

// ---- trackers ----

using EpochMap = std::map<std::string, double>;

// A tracker only silences repeats for a minute or two, and a damaged one reads as empty:
// no syncs, which would hold the lock for milliseconds while every other hook waits.
constexpr platform::files::Durability kTrackerDurability = platform::files::Durability::cache;

// Any non-number value discards the whole map, not just that entry, so a tracker damaged in one
// place reads as empty and silences nothing. A missing file, unparsable text or a non-object also
// give an empty map.
EpochMap decodeEpochMap(const std::optional<std::string>& bytes) {
  EpochMap map;
  if (!bytes) return map;
  auto doc = platform::json::parse(*bytes);
  if (!doc || !doc->is_object()) return map;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_number()) return {};
    map[key] = value.get<double>();
  }
  return map;
}

// Pruning happens on every encode: an entry is kept only while now minus its time is under
// kTrackerKeepSec, so with 86400 an entry stamped 90000 seconds ago is dropped.
std::string encodeEpochMap(const EpochMap& map) {
  const double now = nowSeconds();
  Json doc = Json::object();
  for (const auto& [key, when] : map) {
    if (now - when < StopSafetyNet::kTrackerKeepSec) doc[key] = when;
  }
  return platform::json::compact(doc);
}

// Recent means stamped less than window seconds ago: stored 1000.0, now 1100.0 and window 120
// gives true, while window 90 gives false. Any read or parse error counts as not recent, so the
// caller goes ahead.
bool isRecent(const std::filesystem::path& file, const std::string& key, double window) {
  try {
    const EpochMap map = decodeEpochMap(platform::files::read(file));
    auto it = map.find(key);
    return it != map.end() && nowSeconds() - it->second < window;
  } catch (...) {
    return false;
  }
}

// Read, set and write under the file's lock, so hook processes that record at the
// same moment keep each other's entries.
void markNow(const std::filesystem::path& file, const std::string& key) {
  try {
    // The data root is created first so the locked update has a directory to write into; any
    // exception is swallowed and the stamp is simply not recorded.
    Paths::ensureDirs();
    (void)platform::files::updateLocked(
        file, kPrivateMode, Paths::kSharedFileLockWait,
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
          // The current contents are decoded inside the lock, so entries other processes wrote
          // just before are kept; encodeEpochMap also prunes old keys here.
          EpochMap map = decodeEpochMap(current);
          map[key] = nowSeconds();
          return encodeEpochMap(map);
        },
        kTrackerDurability);
  } catch (...) {
  }
}

// Each part keeps the stored-key budget, so one huge conversation id cannot bloat a
// tracker that every hook reads and rewrites.
std::string trackerKey(std::string_view cid, std::string_view tail) {
  // Example: cid abc and tail h1 give the key abc|h1.
  std::string key = text::storedKey(cid);
  key += '|';
  key += text::storedKey(tail);
  return key;
}

// ---- confirmations ----

void addHost(IPCRequest& request, const HostContext& host) {
  // Copies all host-context fields onto the request; nothing else about where the agent runs is
  // carried.
  request.cwd = host.cwd;
  request.host = host.host;
  request.cursorSurface = host.cursorSurface;
  request.surfaceId = host.surfaceId;
  request.workspaceId = host.workspaceId;
  request.socketPath = host.socketPath;
  request.pid = host.pid;
  request.tty = host.tty;
}

// True once the request is written to the desktop application.
bool send(IPCRequest request) {
  // Without a fresh id nothing is sent and false is returned, which callers treat like a failed
  // send.
  auto id = platform::random::uuid();
  if (!id) return false;
  request.id = *id;
  // Only whether the write succeeded is known; no reply is awaited, so true does not mean anyone
  // answered.
  return IPCClient::fireAndForget(request).has_value();
}

// Used when neither the detector nor the labeled-option scan finds labels: three choices ending in
// Other for an intent-clarification leak, otherwise two.
std::vector<std::string> fallbackOptions(bool intentLeak) {
  if (intentLeak) return {"随便问个测试题", "问一个具体问题", "Other"};
  return {"看到了", "忽略"};
}

// Fewer than two labels are not a choice and give nullopt; ten labels come back as the first eight
// in order.
std::optional<std::vector<std::string>> capped(std::vector<std::string> labels) {
  if (labels.size() < 2) return std::nullopt;
  if (labels.size() > kMaxOptions) labels.resize(kMaxOptions);
  return labels;
}

// Joined "text" of the parts that count as text; `typeRequired` skips parts without a "type".
std::optional<std::string> joinedTextParts(const Json& content, bool typeRequired) {
  std::vector<std::string> texts;
  for (const auto& part : content) {
    // Example: parts text A, a tool_use part and an untyped part B join to A and B on two lines
    // when typeRequired is false, and to A alone when it is true; parts with any other string type
    // are always skipped.
    const Json* type = fieldOf(part, "type");
    if (type && type->is_string()) {
      if (type->get_ref<const std::string&>() != "text") continue;
    } else if (typeRequired) {
      continue;
    }
    const Json* t = fieldOf(part, "text");
    if (t && t->is_string()) texts.push_back(t->get<std::string>());
  }
  // No text parts, or only blank ones after joining and trimming, give nullopt.
  if (texts.empty()) return std::nullopt;
  return StopSafetyNet::trimmed(text::join(texts, "\n"));
}

// A transcript row's role: its "role" text, else its "type" text.
std::optional<std::string> rowRole(const Json& row) {
  // role wins over type when both are strings.
  if (const Json* role = fieldOf(row, "role"); role && role->is_string()) return role->get<std::string>();
  if (const Json* type = fieldOf(row, "type"); type && type->is_string()) return type->get<std::string>();
  return std::nullopt;
}

// The row's message content when it is a list of objects.
const Json* rowContent(const Json& row) {
  // Null unless message.content is an array of objects, which an empty array also satisfies.
  const Json* message = fieldOf(row, "message");
  if (!message || !message->is_object()) return nullptr;
  const Json* content = fieldOf(*message, "content");
  return isListOf(content, &Json::is_object) ? content : nullptr;
}

}  // namespace

// Built once per process with the system clock and a real sleep; it is returned by reference so
// tests can swap both functions.
StopSafetyNet::Env& StopSafetyNet::env() {
  static Env e{[] { return std::chrono::system_clock::now(); },
               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return e;
}

// Every file lives directly under Paths::root(); the directories are created by writers, not here.
std::filesystem::path StopSafetyNet::askUserTrackerFile() { return Paths::root() / "ask-user-tracker.json"; }
std::filesystem::path StopSafetyNet::proseTrackerFile() { return Paths::root() / "prose-ask-tracker.json"; }
std::filesystem::path StopSafetyNet::builtInTrackerFile() { return Paths::root() / "builtin-ask-tracker.json"; }
std::filesystem::path StopSafetyNet::stopPayloadsLog() { return Paths::root() / "stop-payloads.ndjson"; }
std::filesystem::path StopSafetyNet::preToolProbeLog() { return Paths::root() / "pretool-use-probe.ndjson"; }
std::filesystem::path StopSafetyNet::preToolAskLog() { return Paths::root() / "pretool-ask-payloads.ndjson"; }
std::filesystem::path StopSafetyNet::preToolAskFailuresLog() { return Paths::root() / "pretool-ask-failures.ndjson"; }

std::string StopSafetyNet::conversationKey(const std::optional<std::string>& conversationId) {
  // Events without an id all share this key, so their trackers and dedupe entries collide across
  // such conversations.
  return conversationId ? *conversationId : std::string(kNoCid);
}

std::optional<std::string> StopSafetyNet::trimmed(std::string_view s) {
  // An all-whitespace string gives nullopt rather than an empty string, which callers rely on to
  // fall through to the next source.
  std::string t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string StopSafetyNet::stableHash(std::string_view s) { return platform::hash::djb2Hex(s); }

// ---- the stop safety net ----

void StopSafetyNet::handle(const Json& json, const std::optional<std::string>& conversationId,
                           const std::optional<std::string>& project, const std::optional<std::string>& topic,
                           const HostContext& host) {
  // Any exception ends the event silently; the payload log written first may be its only trace.
  try {
    // Logged before any filtering, so every end-of-turn payload reaches the ring log, including
    // those that raise nothing.
    dump(json, stopPayloadsLog());
    const std::optional<std::string> assistantText = extractAssistantText(json);
    if (!assistantText || assistantText->empty()) return;
    const std::string& message = *assistantText;
    // The text checks and the host check run before detect, so suppressed turns and a host whose
    // lowercased name is codex never reach detection or the trackers.
    if (detector::suppressInformationalSimulation(message)) return;
    if (text::lower(host.host.value_or("")) == "codex") return;
    const std::optional<detector::Match> match = detector::detect(message);
    if (!match) return;
    // Budgeted once here; the stores' own budgeting then finds it within bounds.
    const std::string key = text::storedKey(conversationKey(conversationId));
    // recordAskUser stamps this tracker; a stamp for this conversation under kAskUserWindowSec
    // (120) seconds old suppresses the prose alert.
    if (recentAskUser(key)) return;

    // Label sources in priority order: the detector's own extraction, then 方案 labels in the
    // decision tail, then the fixed fallback.
    const bool intentLeak = detector::isIntentClarificationLeak(message);
    std::vector<std::string> labels;
    if (auto read = detector::extractOptionLabels(message)) labels = std::move(*read);
    else if (auto plans = extractLabeledOptions(detector::decisionTail(message))) labels = std::move(*plans);
    else labels = fallbackOptions(intentLeak);

    // Two gates follow: the prose tracker stops the same labels and snippet within 90 seconds, and
    // the fingerprint store's claim returns false for a question it will not let through.
    const std::string dedupeKey = proseDedupeKey(labels, match->snippet);
    if (recentProseAlert(key, dedupeKey)) return;
    ProseAlertFingerprintStore store(ProseAlertFingerprintStore::defaultFile(),
                                     ProseAlertFingerprintStore::kDefaultMaxEntries);
    const std::string fingerprint = ProseAlertFingerprintStore::questionFingerprint(key, labels, match->snippet);
    const bool claimed = store.claim(key, fingerprint, env().now());
    // Stamped whether or not the claim succeeded, so even a declined repeat restarts the 90-second
    // tracker window for this dedupe key.
    markProseAlert(key, dedupeKey);
    if (!claimed) return;

    IPCRequest request;
    request.op = IPCOp::confirm;
    request.title = detector::safetyNetTitle(host.host ? std::optional<std::string_view>(*host.host) : std::nullopt,
                                             intentLeak);
    // The snippet is cut to 600 before the footer is appended, so the footer is never cut off.
    request.detail = text::cut(match->snippet, 600) + "\n\n（" + std::string(detector::safetyNetDetailFooter) + "）";
    request.options = labels;
    request.timeout = 600;
    request.allowMultiple = detector::allowsMultipleSelection(message);
    request.conversationId = conversationId;
    request.project = project;
    request.topic = topic;
    addHost(request, host);
    request.injectChoiceToHost = true;
    request.confirmLampMode = "yellow";
    // An alert that never reached the desktop application must not be silenced for good.
    if (!send(std::move(request))) (void)store.release(key);
  } catch (...) {
  }
}

std::optional<std::string> StopSafetyNet::extractAssistantText(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  // Claude Code and Codex carry the turn's final text as "last_assistant_message".
  if (auto s = firstNonBlank(json, {"assistant_response", "response", "last_message", "last_assistant_message", "text"})) {
    return s;
  }
  // Reached only when no top-level text member is non-blank.
  const Json* messages = fieldOf(json, "messages");
  if (isListOf(messages, &Json::is_object)) {
    // Walks from the newest message; only the newest assistant entry is examined, and if it yields
    // no text the search moves on to the transcript rather than to older messages.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      const Json* role = fieldOf(*it, "role");
      if (!role || !role->is_string() || text::lower(role->get_ref<const std::string&>()) != "assistant") continue;
      const Json* content = fieldOf(*it, "content");
      if (content && content->is_string()) {
        if (auto s = trimmed(content->get_ref<const std::string&>())) return s;
      } else if (isListOf(content, &Json::is_object)) {
        // Object parts here count even without a type member, unlike transcript rows.
        if (auto s = joinedTextParts(*content, false)) return s;
      }
      break;  // earlier assistant messages are not consulted
    }
  }
  // The transcript is used only after the payload itself gave nothing; its result, nullopt
  // included, is returned as is.
  if (auto path = nonBlankText(json, "transcript_path")) return extractAssistantTextFromTranscript(*path);
  return std::nullopt;
}

std::optional<std::string> StopSafetyNet::extractAssistantTextFromTranscript(const std::string& path) {
  std::optional<std::string> found;
  try {
    // Lines are read from the end; returning true moves to the previous line and returning false,
    // once text is found, ends the scan.
    platform::lines::forEachLineBackward(path, [&](std::string_view line) {
      // Rows that cannot qualify are passed over unparsed.
      if (!text::contains(line, "\"assistant\"") || !text::contains(line, "\"text\"")) return true;
      auto row = platform::json::parse(line);
      if (!row || !row->is_object()) return true;
      // Claude Code's rows name the role in "type".
      if (rowRole(*row) != "assistant") return true;
      const Json* content = rowContent(*row);
      if (!content) return true;
      // typeRequired is true, so untyped parts in transcript rows are ignored; an assistant row
      // with no text parts leaves found empty and the scan continues.
      found = joinedTextParts(*content, true);
      return !found;
    });
  } catch (...) {
    // An unreadable transcript yields nullopt, and anything found before the exception is dropped
    // too.
    return std::nullopt;
  }
  return found;
}

std::optional<std::vector<std::string>> StopSafetyNet::extractLabeledOptions(std::string_view s) {
  // \s as ICU reads it, so an ideographic space counts too.
  static const text::Regex pattern = text::Regex::fixed("方案\\s?[A-Z]");
  std::vector<std::string> labels;
  // Example: 方案 A, 方案B, 方案A gives 方案A and 方案B, since ASCII spaces are removed before the duplicate
  // check.
  for (const auto& m : pattern.all(s)) {
    std::string label = text::replaceAll(m.str(), " ", "");
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  return capped(std::move(labels));
}

std::string StopSafetyNet::proseDedupeKey(const std::vector<std::string>& options, std::string_view snippet) {
  std::vector<std::string> parts;
  parts.reserve(options.size());
  // Options are trimmed and joined with the 0x1F separator so label boundaries stay distinct; the
  // same labels in another order give a different key. The snippet half hashes only a 200-long
  // prefix.
  for (const auto& o : options) parts.push_back(text::trim(o));
  return stableHash(text::join(parts, "\x1f")) + "|" + stableHash(text::prefix(snippet, 200));
}

// ---- the built-in question relay ----

bool StopSafetyNet::matchesAskQuestionName(std::string_view toolName) {
  // Example: tools.Ask-Question lowers to tools.ask-question and loses the dash, giving
  // tools.askquestion, which matches; an empty name never matches.
  std::string folded = text::lower(toolName);
  std::erase_if(folded, [](char c) { return c == '-' || c == '_'; });
  return folded.ends_with("askquestion") || folded.ends_with("askquestions");
}

std::optional<std::vector<std::string>> StopSafetyNet::optionLabels(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> labels;
  // A string list or an object list is accepted; a mixed list or a non-array gives nullopt. Blank
  // entries are dropped before capping, so three strings of which two are blank give nullopt.
  if (isListOf(value, &Json::is_string)) {
    for (const auto& e : *value) {
      if (auto t = trimmed(e.get_ref<const std::string&>())) labels.push_back(std::move(*t));
    }
  } else if (isListOf(value, &Json::is_object)) {
    for (const auto& e : *value) {
      // Objects try label, then text, title and id.
      if (auto t = firstNonBlank(e, {"label", "text", "title", "id"})) labels.push_back(std::move(*t));
    }
  } else {
    return std::nullopt;
  }
  return capped(std::move(labels));
}

std::optional<StopSafetyNet::BuiltInQuestion> StopSafetyNet::questionFromAskQuestionInput(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  const Json* questions = fieldOf(input, "questions");
  // Only the first entry of questions is read. If its options are unusable the top-level options
  // are tried, and the two paths prefer different prompt keys: prompt first inside questions,
  // question first at the top level.
  if (isListOf(questions, &Json::is_object) && !questions->empty()) {
    const Json& first = questions->front();
    if (auto options = optionLabels(fieldOf(first, "options"))) {
      return BuiltInQuestion{firstNonBlank(first, {"prompt", "question", "title"}).value_or(std::string(kDefaultPrompt)),
                             std::move(*options)};
    }
  }
  if (auto options = optionLabels(fieldOf(input, "options"))) {
    return BuiltInQuestion{firstNonBlank(input, {"question", "prompt", "title"}).value_or(std::string(kDefaultPrompt)),
                           std::move(*options)};
  }
  return std::nullopt;
}

std::optional<StopSafetyNet::BuiltInQuestion> StopSafetyNet::extractBuiltInQuestionPayload(const Json& json) {
  // Each key may hold an object or a JSON string that parses to one; the first key giving a usable
  // question wins even if later keys hold another.
  for (const char* key : {"tool_input", "toolInput", "input", "arguments", "params"}) {
    const Json* value = fieldOf(json, key);
    if (!value) continue;
    if (value->is_object()) {
      if (auto q = questionFromAskQuestionInput(*value)) return q;
    } else if (value->is_string()) {
      if (auto parsed = platform::json::parse(value->get_ref<const std::string&>()); parsed && parsed->is_object()) {
        if (auto q = questionFromAskQuestionInput(*parsed)) return q;
      }
    }
  }
  // Nested call objects are read only through an input member that is an object, not a JSON
  // string.
  for (const char* key : {"tool_call", "toolCall", "tool"}) {
    const Json* call = fieldOf(json, key);
    if (!call || !call->is_object()) continue;
    if (const Json* input = fieldOf(*call, "input"); input && input->is_object()) {
      if (auto q = questionFromAskQuestionInput(*input)) return q;
    }
  }
  return std::nullopt;
}

std::optional<StopSafetyNet::BuiltInQuestion> StopSafetyNet::extractBuiltInQuestion(const Json& json) {
  // Without a transcript path there is nothing to poll, so the retry loop in
  // handleBuiltInAskQuestion then ends empty.
  const std::optional<std::string> path = nonBlankText(json, "transcript_path");
  if (!path) return std::nullopt;
  std::optional<BuiltInQuestion> found;
  try {
    platform::lines::forEachLineBackward(*path, [&](std::string_view line) {
      // The role filter here ignores ASCII case, and the row's role is lowercased before
      // comparing.
      if (!text::containsIgnoringAsciiCase(line, "\"assistant\"") || !text::contains(line, "\"tool_use\"")) return true;
      auto row = platform::json::parse(line);
      if (!row || !row->is_object()) return true;
      auto role = rowRole(*row);
      if (!role || text::lower(*role) != "assistant") return true;
      const Json* content = rowContent(*row);
      if (!content) return true;
      // Parts are scanned from the last, so the newest ask-question call in the newest matching
      // row wins; a matching name whose input holds no usable question is passed over for an
      // earlier part.
      for (auto it = content->rbegin(); it != content->rend(); ++it) {
        const Json* type = fieldOf(*it, "type");
        if (!type || !type->is_string() || type->get_ref<const std::string&>() != "tool_use") continue;
        const Json* name = fieldOf(*it, "name");
        if (!matchesAskQuestionName(name && name->is_string() ? name->get_ref<const std::string&>() : "")) continue;
        const Json* input = fieldOf(*it, "input");
        if (!input || !input->is_object()) continue;
        if ((found = questionFromAskQuestionInput(*input))) return false;
      }
      // No match in this row: keep reading older rows.
      return true;
    });
  } catch (...) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::string> StopSafetyNet::resolvedToolName(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  // Top-level names win over those nested in call objects; blank names are skipped.
  if (auto name = firstNonBlank(payload, {"tool_name", "toolName", "name"})) return name;
  for (const char* key : {"tool_call", "toolCall", "tool"}) {
    const Json* call = fieldOf(payload, key);
    if (!call || !call->is_object()) continue;
    if (auto name = firstNonBlank(*call, {"name", "tool_name"})) return name;
  }
  return std::nullopt;
}

void StopSafetyNet::probePreToolUse(const Json& json, const std::optional<std::string>& toolName,
                                    const std::optional<std::string>& conversationId) {
  try {
    // An explicit tool name wins over the one resolved from the payload.
    std::optional<std::string> tool = toolName ? toolName : resolvedToolName(json);
    // Only top-level key names are recorded, never values, so the probe log shows payload shapes
    // without their content.
    Json keys = Json::array();
    if (json.is_object()) {
      for (const auto& [key, value] : json.items()) keys.push_back(key);
    }
    Json record = {{"tool", tool.value_or("<unknown>")},
                   {"cid", conversationKey(conversationId)},
                   {"keys", std::move(keys)},
                   {"has_questions", extractBuiltInQuestionPayload(json).has_value()},
                   {"name_matched", tool && matchesAskQuestionName(*tool)}};
    dump(record, preToolProbeLog());
  } catch (...) {
  }
}

void StopSafetyNet::handleBuiltInAskQuestion(const Json& json, const std::optional<std::string>& toolName,
                                             const std::optional<std::string>& conversationId,
                                             const std::optional<std::string>& project,
                                             const std::optional<std::string>& topic, const HostContext& host) {
  try {
    const std::optional<std::string> tool = toolName ? toolName : resolvedToolName(json);
    // Either signal suffices: a matching tool name, or a payload that already holds a question;
    // with neither, the event is ignored without logging.
    const bool nameMatched = tool && matchesAskQuestionName(*tool);
    std::optional<BuiltInQuestion> question = extractBuiltInQuestionPayload(json);
    if (!nameMatched && !question) return;
    // Logged before the transcript polling, so the payload is kept even if no question is ever
    // found.
    dumpPreToolAsk(json, tool.value_or("<ask-by-shape>"));
    // Cursor may announce the tool before its transcript holds the call.
    for (int attempt = 0; !question && attempt < kBuiltInReadAttempts; ++attempt) {
      // The sleep comes before each read, so even the first transcript read waits one pause; 6
      // attempts of 100 ms cost about 600 ms when no question turns up.
      env().sleep(kBuiltInReadPause);
      question = extractBuiltInQuestion(json);
    }
    if (!question) {
      // The failure record is the whole payload plus the tool name, a parse_failed reason and the
      // conversation key; a non-object payload becomes an empty object so those members can be
      // added.
      Json failure = json.is_object() ? json : Json::object();
      failure["_vireo_tool_name"] = tool.value_or("<ask-by-shape>");
      failure["_vireo_reason"] = "parse_failed";
      failure["_vireo_conversation_id"] = conversationKey(conversationId);
      dump(failure, preToolAskFailuresLog());
      return;
    }
    // Dedupe is by conversation and a hash of the prompt only, so the same prompt with new options
    // within 90 seconds is not relayed again.
    const std::string key = text::storedKey(conversationKey(conversationId));
    if (recentBuiltInAsk(key, question->prompt)) return;

    IPCRequest request;
    request.op = IPCOp::confirm;
    request.title = "Cursor question";
    request.detail = question->prompt + "\n\n（Cursor 原生选择器 / Vireo 面板 / 手机 — 谁先答谁赢）";
    request.options = question->options;
    request.timeout = 600;
    request.allowMultiple = false;
    request.conversationId = conversationId;
    request.project = project;
    request.topic = topic;
    addHost(request, host);
    request.injectChoiceToHost = true;
    request.confirmLampMode = "yellow";
    // Recorded only once sent, so a question raised while the application is down is relayed later.
    if (send(std::move(request))) markBuiltInAsk(key, question->prompt);
  } catch (...) {
  }
}

// ---- ring logs ----

void StopSafetyNet::dump(const Json& record, const std::filesystem::path& file) {
  try {
    // Timestamp taken once and used both in the size estimate and in the written line.
    const std::string ts = isoTimestamp(env().now());
    // {"payload":RECORD,"ts":"TS"}: the record is measured before it is copied or written out.
    std::size_t recordSize = 0;
    // Serializes without keeping the text, only summing piece sizes, so a very large record costs
    // no extra copy just to be measured.
    platform::json::write(record, /*pretty=*/false, [&](std::string_view piece) {
      recordSize += piece.size();
      return true;
    });
    // The template's 20 bytes plus the record and the 20-byte timestamp: a 1000-byte record gives
    // a 1040-byte line, while a line over 256 KiB takes the shortened form.
    const std::size_t lineSize = std::string_view(R"({"payload":,"ts":""})").size() + recordSize + ts.size();
    std::string lineText;
    if (lineSize > kRingLogLineMaxBytes) {
      // Keep the record's shape without its bulk, so one huge payload cannot blow up the log:
      // its size (counted, never held) and as many of its keys as fit.
      Json keys = Json::array();
      std::size_t keyBytes = 0;
      if (record.is_object()) {
        for (const auto& [key, value] : record.items()) {
          // An escaped key takes at most six times its bytes.
          keyBytes += key.size() + 1;
          // Key bytes are capped at one eighth of the line limit, 32768, so even escaped at six
          // times their size the keys stay under the 262144-byte cap.
          if (keyBytes > kRingLogLineMaxBytes / 8) break;
          keys.push_back(key);
        }
      }
      // The shortened payload keeps the key list and, under a truncation member, the full line
      // size the record would have had.
      lineText = platform::json::compact(
          Json{{"payload", Json{{"keys", std::move(keys)}, {"_vireo_truncated", lineSize}}}, {"ts", ts}});
    } else {
      lineText = platform::json::compact(Json{{"payload", record}, {"ts", ts}});
    }
    Paths::ensureDirs();
    // Read back by nothing: no syncs, and a hook appends its one line rather than rewriting the log.
    (void)platform::files::appendLineLocked(file, kPrivateMode, Paths::kSharedFileLockWait, lineText, kRingLogLines);
  } catch (...) {
  }
}

void StopSafetyNet::dumpPreToolAsk(const Json& payload, std::string_view toolName) {
  try {
    // A non-object payload is replaced by an empty object so the tool name can be added; its
    // original content is then not logged.
    Json copy = payload.is_object() ? payload : Json::object();
    copy["_vireo_tool_name"] = std::string(toolName);
    dump(copy, preToolAskLog());
  } catch (...) {
  }
}

// ---- trackers ----

void StopSafetyNet::recordAskUser(const std::optional<std::string>& conversationId) {
  // The conversation key is budgeted here as in handle, so both sides compute the same tracker
  // key.
  markNow(askUserTrackerFile(), text::storedKey(conversationKey(conversationId)));
}

bool StopSafetyNet::recentAskUser(std::string_view cid) {
  return isRecent(askUserTrackerFile(), text::storedKey(cid), kAskUserWindowSec);
}

void StopSafetyNet::markProseAlert(std::string_view cid, std::string_view dedupeKey) {
  // Stamped under trackerKey(cid, dedupeKey), the same key recentProseAlert checks.
  markNow(proseTrackerFile(), trackerKey(cid, dedupeKey));
}

bool StopSafetyNet::recentProseAlert(std::string_view cid, std::string_view dedupeKey) {
  return isRecent(proseTrackerFile(), trackerKey(cid, dedupeKey), kProseWindowSec);
}

void StopSafetyNet::markBuiltInAsk(std::string_view cid, std::string_view prompt) {
  // Prompts enter the key only as their djb2 hash, which keeps keys short; prompts that hash alike
  // share one window.
  markNow(builtInTrackerFile(), trackerKey(cid, stableHash(prompt)));
}

bool StopSafetyNet::recentBuiltInAsk(std::string_view cid, std::string_view prompt) {
  return isRecent(builtInTrackerFile(), trackerKey(cid, stableHash(prompt)), kBuiltInWindowSec);
}

void StopSafetyNet::saveEpochMap(const std::map<std::string, double>& map, const std::filesystem::path& file) {
  try {
    // The map is encoded, and so pruned against the clock, before the lock is taken; the lambda
    // ignores the current contents and replaces the whole file, dropping entries other processes
    // added.
    const std::string bytes = encodeEpochMap(map);
    Paths::ensureDirs();
    (void)platform::files::updateLocked(
        file, kPrivateMode, Paths::kSharedFileLockWait,
        [&](const std::optional<std::string>&) -> std::optional<std::string> { return bytes; }, kTrackerDurability);
  } catch (...) {
  }
}

}  // namespace flarepost::cli
