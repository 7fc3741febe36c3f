// Claude Code and Codex transcript lines split into the records the phone shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/history/agent_session_content_source.h"
#include "core/history/session_transcript_text.h"
#include "platform/crypto.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace {

using Json = platform::json::Json;
using Source = AgentSessionContentSource;
using Record = Source::RichRecord;
using Kind = WireSessionEventKind;

// Gives null instead of throwing when obj is not an object or lacks the key, so lookups can be
// chained on records of any shape.
const Json* readerMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A type word: lower-cased text, empty when missing or not a text.
std::string typeWord(const Json& obj, const char* key) {
  const Json* v = readerMember(obj, key);
  return v && v->is_string() ? platform::text::lower(v->get_ref<const std::string&>()) : std::string();
}

// The list counts only when every element is an object; a single stray element makes the whole
// list count as absent. An empty array is still returned.
const Json* listOfObjects(const Json& obj, const char* key) {
  const Json* v = readerMember(obj, key);
  if (!v || !v->is_array()) return nullptr;
  for (const auto& e : *v) {
    if (!e.is_object()) return nullptr;
  }
  return v;
}

Record record(Kind kind, std::string text, std::optional<std::string> title = std::nullopt,
              std::optional<std::string> status = std::nullopt) {
  return Record{kind, std::move(text), std::move(title), std::move(status), std::nullopt};
}

// The plain turn rules give at most one record, a user or assistant message, or none when the line
// is not a displayable turn.
std::vector<Record> fallback(const Json& object, AgentSession::AgentType agentType) {
  auto turn = agentType == AgentSession::AgentType::claude ? SessionTranscriptText::claudeTurn(object)
                                                           : SessionTranscriptText::codexTurn(object);
  if (!turn) return {};
  return {record(turn->role == SessionTurn::Role::user ? Kind::userMessage : Kind::assistantMessage, turn->text)};
}

// Returns nullopt, not an empty list, when there is no object list of content blocks or no block
// yields a record, so richRecords falls back to the turn rules; a message whose content is a plain
// string takes that path.
std::optional<std::vector<Record>> claudeRecords(const Json& object) {
  const Json* message = readerMember(object, "message");
  if (!message || !message->is_object()) return std::nullopt;
  const Json* content = listOfObjects(*message, "content");
  if (!content) return std::nullopt;
  std::vector<Record> out;
  for (const auto& block : *content) {
    const std::string type = typeWord(block, "type");
    if (type == "thinking") {
      const Json* thinking = readerMember(block, "thinking");
      // Thinking text comes from "thinking" when that is a string, otherwise from "text".
      auto text = Source::nonempty(thinking && thinking->is_string() ? thinking : readerMember(block, "text"));
      if (text) out.push_back(record(Kind::thinking, std::move(*text)));
    } else if (type == "text") {
      if (auto text = Source::nonempty(readerMember(block, "text"))) {
        out.push_back(record(Kind::assistantMessage, SessionTranscriptText::displayText(*text)));
      }
    } else if (type == "tool_use") {
      // A tool call keeps the tool's name as its title and its input as compact JSON; an input
      // that is missing or is not an object or list leaves the text empty.
      out.push_back(record(Kind::toolCall, Source::jsonText(readerMember(block, "input")).value_or(""),
                           Source::nonempty(readerMember(block, "name"))));
    } else if (type == "tool_result") {
      const Json* c = readerMember(block, "content");
      // A string result is trimmed and an object or list result becomes compact JSON; anything
      // else gives empty text. The status is "error" only when is_error is the boolean true.
      std::string text = c && c->is_string() ? Source::nonempty(c).value_or("") : Source::jsonText(c).value_or("");
      const Json* isError = readerMember(block, "is_error");
      const bool error = isError && isError->is_boolean() && isError->get<bool>();
      out.push_back(record(Kind::toolResult, std::move(text), std::nullopt, error ? "error" : "completed"));
    }
  }
  if (out.empty()) return std::nullopt;
  // This runs after the nullopt check, so a message whose blocks all give empty, untitled records
  // returns an empty list and does not fall back.
  std::erase_if(out, [](const Record& r) { return r.text.empty() && !r.title; });
  return out;
}

std::optional<Record> codexUserInput(const Json& payload) {
  // "message" wins over "text"; the content loop below then replaces both with the last non-empty
  // input_text or text item.
  std::string text = Source::nonempty(readerMember(payload, "message")).value_or(Source::nonempty(readerMember(payload, "text")).value_or(""));
  const Json* content = listOfObjects(payload, "content");
  if (content) {
    for (const auto& item : *content) {
      const std::string type = typeWord(item, "type");
      if (type != "input_text" && type != "text") continue;
      if (auto t = Source::nonempty(readerMember(item, "text"))) text = std::move(*t);
    }
  }
  // Codex hands the model its environment as a user message; the display rules hide
  // such context blocks, and so does the phone (the prompt itself keeps its layout).
  if (!text.empty() && SessionTranscriptText::displayText(text).empty()) text.clear();
  std::vector<std::string> images;
  if (const Json* local = readerMember(payload, "local_images"); local && local->is_array()) {
    // Local image paths are used only when every entry is a string; each one goes through
    // localImage, which drops any path that is not a small image file.
    const bool allTexts = std::all_of(local->begin(), local->end(), [](const Json& e) { return e.is_string(); });
    if (allTexts) {
      for (const auto& path : *local) {
        if (auto image = Source::localImage(path.get<std::string>())) images.push_back(std::move(*image));
      }
    }
  }
  if (content) {
    for (const auto& item : *content) {
      if (typeWord(item, "type") != "input_image") continue;
      const Json* url = readerMember(item, "image_url");
      // From input_image items only inline image data URLs are kept; other URLs are ignored.
      if (url && url->is_string() && url->get_ref<const std::string&>().starts_with("data:image/")) {
        images.push_back(url->get<std::string>());
      }
    }
  }
  if (text.empty() && images.empty()) return std::nullopt;
  const std::size_t count = images.size();
  Record r;
  // Input with images but no text becomes a userImage record whose text is a placeholder with the
  // image count. The count and title are taken before the list is cut to maxImagesPerRecord, so
  // they report every image found even when fewer are attached.
  r.kind = text.empty() ? Kind::userImage : Kind::userMessage;
  r.text = text.empty() ? "[图片 × " + std::to_string(count) + "]" : std::move(text);
  if (count > 0) r.title = std::to_string(count) + " 张图片";
  if (images.size() > Source::maxImagesPerRecord) images.resize(Source::maxImagesPerRecord);
  r.images = std::move(images);
  return r;
}

std::optional<Record> codexRecord(const Json& payload) {
  const std::string type = typeWord(payload, "type");
  // Both shapes of a user turn go through codexUserInput; when it yields nothing, none of the
  // checks below match these types and nullopt results.
  if (type == "user_message" || (type == "message" && typeWord(payload, "role") == "user")) {
    if (auto r = codexUserInput(payload)) return r;
  }
  if (type == "agent_reasoning") {
    if (auto text = Source::nonempty(readerMember(payload, "text"))) return record(Kind::thinking, std::move(*text));
  }
  if (type == "reasoning") {
    // Summary texts are joined with newlines; a summary that is absent, not a list of objects, or
    // all blank gives no record.
    std::string joined;
    if (const Json* summary = listOfObjects(payload, "summary")) {
      for (const auto& item : *summary) {
        auto text = Source::nonempty(readerMember(item, "text"));
        if (!text) continue;
        if (!joined.empty()) joined += '\n';
        joined += *text;
      }
    }
    if (!joined.empty()) return record(Kind::thinking, std::move(joined));
  }
  if (type == "function_call" || type == "custom_tool_call") {
    const Json* args = readerMember(payload, "arguments");
    // Arguments are preferred over input; a string is trimmed and an object or list becomes
    // compact JSON, and the call still yields a record, with empty text, when neither gives a
    // value.
    return record(Kind::toolCall, Source::plainValue(args ? args : readerMember(payload, "input")).value_or(""),
                  Source::nonempty(readerMember(payload, "name")));
  }
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    const Json* output = readerMember(payload, "output");
    return record(Kind::toolResult, Source::plainValue(output ? output : readerMember(payload, "content")).value_or(""),
                  std::nullopt, "completed");
  }
  return std::nullopt;
}

// Compares the leading signature bytes of PNG, JPEG, GIF and WebP files.
bool looksLikeImage(const unsigned char* b, std::size_t n) {
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return true;
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;
  if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return true;
  return n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

}  // namespace

std::optional<std::string> AgentSessionContentSource::nonempty(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  // Missing, non-string or blank values give nullopt, which lets callers chain value_or.
  std::string trimmed = platform::text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> AgentSessionContentSource::jsonText(const Json* value) {
  // Only objects and lists are written; a number, boolean or null gives nullopt.
  if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
  // Outside strings compact JSON holds no "/", so every one is inside a string.
  return platform::text::replaceAll(platform::json::compact(*value), "/", "\\/");
}

std::optional<std::string> AgentSessionContentSource::plainValue(const Json* value) {
  if (!value) return std::nullopt;
  // Strings go through nonempty, so a blank one gives nullopt; scalars other than strings give
  // nullopt through jsonText.
  if (value->is_string()) return nonempty(value);
  return jsonText(value);
}

std::optional<std::string> AgentSessionContentSource::localImage(const std::string& path) {
  // A transcript names these paths: only a small regular file that is an image is
  // read, never a link, a device or a pipe.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > maxImageBytes)
    return std::nullopt;
  // O_NOFOLLOW makes open fail on a link at the last path component, and O_NONBLOCK keeps open
  // from waiting on a pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  // The type and size are checked again on the opened descriptor, since the file at the path can
  // change between lstat and open.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxImageBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // An interrupted read is retried, a failed read rejects the file, and an early end of file
      // keeps what was read, which resize(got) trims to.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok || !looksLikeImage(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) return std::nullopt;
  // The extension is taken only after a "." that follows the last "/", so a dot in a directory
  // name gives none; jpg and jpeg are labelled image/jpeg.
  const auto dot = path.find_last_of("./");
  const std::string extension =
      dot != std::string::npos && path[dot] == '.' ? platform::text::lower(path.substr(dot + 1)) : std::string();
  const char* mime = extension == "jpg" || extension == "jpeg" ? "image/jpeg" : "image/png";
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The result is a base64 data URL, the same form that inline input_image items carry.
  return std::string("data:") + mime + ";base64," + platform::crypto::base64Encode({data, bytes.size()});
}

std::vector<AgentSessionContentSource::RichRecord> AgentSessionContentSource::richRecords(
    const Json& object, AgentSession::AgentType agentType) {
  if (!object.is_object()) return {};
  if (agentType == AgentSession::AgentType::claude) {
    // Claude Code also logs the requests it sends ("api-request-blob" lines, holding the
    // system prompt as text blocks): only conversation lines are read, as the turn rules do.
    if (const Json* type = readerMember(object, "type"); type && type->is_string()) {
      // A line whose type is a string other than user or assistant yields nothing; a line with no
      // type, or a type that is not a string, goes on to the readers.
      const std::string word = typeWord(object, "type");
      if (word != "user" && word != "assistant") return {};
    }
    // Falls back only when claudeRecords returns nullopt; an empty list from it is returned as is.
    if (auto records = claudeRecords(object)) return *records;
    return fallback(object, agentType);
  }
  if (agentType == AgentSession::AgentType::codex) {
    const Json* payload = readerMember(object, "payload");
    // Codex lines carry their event in payload; a missing payload or an event codexRecord does not
    // recognise falls back to codexTurn.
    if (payload && payload->is_object()) {
      if (auto r = codexRecord(*payload)) return {std::move(*r)};
    }
  }
  return fallback(object, agentType);
}

}  // namespace flarepost
