/*
 * Sends the answer to a pending user-input tool call by the first route that applies, and lists
 * the app-server's model ids. submitAnswers first lets the shared runtime reply to a question its
 * own turn waits on. Next it lets the runtime inject the output if its child holds the thread.
 * Only when both decline does it start a short-lived child through runInject, which resumes the
 * thread, reads it to confirm the call still lacks an output, injects one function_call_output
 * item, then closes and awaits the child. fetchModels runs its own child through the handshake and
 * a model/list request, and accepts ids from either of two result shapes.
 */
#include "core/control/codex_app_server_submit.h"

#include "core/control/codex_cli.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"

namespace flarepost {

using platform::json::Json;
using Clock = std::chrono::steady_clock;
using platform::process::Child;

namespace {

// Separator whose first occurrence cuts a free-text choice: for "Yes — keep going" buildAnswers
// sends only "Yes".
constexpr std::string_view kCut = " \u2014 ";

// Closes the child's input and waits, bounded, for its exit while dropping its output.
std::optional<Child::Exit> finish(Child& child, std::chrono::milliseconds limit) {
  // Closing standard input lets the child see end of input and exit on its own; without it the
  // wait could run to the limit.
  child.closeInput();
  return child.wait(limit, true);
}

// One-element items array recording `output` as the output of call `callId`. Both the runtime's
// held-thread injection and a short-lived child's send this same item.
Json injectItems(const std::string& callId, const std::string& output) {
  return Json::array({Json{{"type", "function_call_output"}, {"call_id", callId}, {"output", output}}});
}

// The three kinds with a result of their own keep the server's text. failed and cliNotFound both
// fall through to failed, with the error's full message.
CodexAppServerSubmit::Result resultOf(const CodexAppServerRuntime::RPCError& error) {
  using Result = CodexAppServerSubmit::Result;
  using Kind = CodexAppServerRuntime::RPCError::Kind;
  switch (error.kind) {
    case Kind::noLongerWaiting: return Result::noLongerWaiting(error.text);
    case Kind::sentNotConfirmed: return Result::sentNotConfirmed(error.text);
    case Kind::otherWriter: return Result::otherWriter(error.text);
    case Kind::failed:
    case Kind::cliNotFound: break;
  }
  return Result::failed(error.message());
}

// Request ids 1 and 2 are used by launchResumed, so the thread read uses 3 and the injection 4.
// Every write and read after the resume shares one deadline of timeouts.inject, while the exit
// wait gets its own limit.
CodexAppServerSubmit::Result runInject(const std::string& binary, const std::string& threadId,
                                       const std::string& callId, const std::string& output,
                                       const CodexAppServerSubmit::Timeouts& timeouts) {
  using Result = CodexAppServerSubmit::Result;
  namespace proto = codex_app_server;
  auto resumed = proto::launchResumed(binary, threadId, timeouts.handshake, timeouts.inject);
  // Only a resume refused for another active writer becomes otherWriter; any other launch,
  // handshake or resume failure is a plain failure carrying its text.
  if (!resumed) return resumed.error().otherWriter ? Result::otherWriter(resumed.error().text) : Result::failed(resumed.error().text);
  Child child = std::move(*resumed);  // ended when it goes out of scope still running

  auto deadline = Clock::now() + timeouts.inject;
  // As the thread's writer the child sees every output that reached the thread.
  if (!child.write(proto::line(proto::request(3, "thread/read", Json{{"threadId", threadId}})), deadline))
    return Result::failed("read write failed");
  // Holds bytes read past a reply; it is cleared before the inject wait, because bytes already
  // read before that request was written cannot be its reply.
  std::string buffer;
  auto read = proto::readReply(child, buffer, 3, deadline);
  if (!read) return Result::failed("read response timeout");
  if (read->contains("error")) return Result::failed("read rejected");
  const auto readResult = read->find("result");
  // A missing or non-object result is still checked, as an empty object, so the decision always
  // rests with unanswerable.
  if (auto why = CodexAppServerRuntime::unanswerable(
          readResult != read->end() && readResult->is_object() ? *readResult : Json::object(), callId)) {
    // Nothing was injected. The child is closed and, if it will not exit in time, terminated
    // before the runtime's reason is returned.
    if (!finish(child, timeouts.exit)) child.terminate();
    return resultOf(*why);
  }

  const Json inject =
      proto::request(4, "thread/inject_items", Json{{"threadId", threadId}, {"items", injectItems(callId, output)}});
  if (!child.write(proto::line(inject), deadline)) return Result::failed("inject write failed");
  buffer.clear();
  auto reply = proto::readReply(child, buffer, 4, deadline);
  if (!reply) return Result::failed("inject response timeout");
  if (reply->contains("error")) return Result::failed("inject rejected");

  // After an acknowledged injection only the exit decides between submitted and failed. A
  // timed-out exit is terminated and still counts as submitted, but a non-zero exit below turns it
  // into failed.
  auto exit = finish(child, timeouts.exit);
  if (!exit) {
    child.terminate();
    return Result::submitted();
  }
  // A non-negative exit code is used as is; otherwise the child ended by a signal and its number
  // is reported. For example, exitCode -1 with signal 9 gives failed("exit 9").
  const int status = exit->exitCode >= 0 ? exit->exitCode : exit->signal;
  if (status != 0) return Result::failed("exit " + std::to_string(status));
  return Result::submitted();
}

// The non-empty "id" texts of a list of objects, or the non-empty texts of a list of texts.
std::optional<std::vector<std::string>> idsOf(const Json& result, const char* key, bool objects) {
  auto it = result.find(key);
  if (it == result.end() || !it->is_array()) return std::nullopt;
  // Shape is all-or-nothing: one element of the wrong kind makes the key unusable, and fetchModels
  // moves to its next key or shape.
  for (const Json& e : *it)
    if (objects ? !e.is_object() : !e.is_string()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Json& e : *it) {
    const Json* text = &e;
    if (objects) {
      auto id = e.find("id");
      // Within the object shape, an element without a string id is skipped, not fatal.
      if (id == e.end() || !id->is_string()) continue;
      text = &*id;
    }
    // Empty texts are dropped: ["a", "", "b"] gives ["a", "b"]. A list holding only empties gives
    // an empty vector, which still counts as a match.
    if (!text->get_ref<const std::string&>().empty()) ids.push_back(text->get<std::string>());
  }
  return ids;
}

}  // namespace

std::string CodexAppServerSubmit::answerId(const CodexUserInputTranscript::Question& question) {
  return question.id && !question.id->empty() ? *question.id : question.text;
}

// With `choices`, kept entries stay untrimmed; only those blank after trimming are dropped. Only
// the first question gets the texts, so with no questions the map is empty and encodes as
// {"answers":{}}.
CodexAppServerSubmit::Answers CodexAppServerSubmit::buildAnswers(const CodexUserInputTranscript::Pending& pending,
                                                                 const std::string& choice,
                                                                 const std::optional<std::vector<std::string>>& choices) {
  std::vector<std::string> texts;
  if (choices) {
    for (const auto& c : *choices)
      if (!platform::text::trim(c).empty()) texts.push_back(c);
  } else {
    auto cut = choice.find(kCut);
    texts.push_back(cut == std::string::npos ? choice : choice.substr(0, cut));
  }
  Answers answers;
  if (!pending.questions.empty()) answers[answerId(pending.questions.front())] = std::move(texts);
  return answers;
}

namespace {

// {"answers": {key: {"answers": [texts]}}}: the tool call's output, and the reply the
// server takes for its question.
Json answersObject(const CodexAppServerSubmit::Answers& answers) {
  // Starting from an explicit object makes an empty map still encode as an object.
  Json inner = Json::object();
  // For example, {"q1": ["Yes"]} becomes {"answers":{"q1":{"answers":["Yes"]}}}.
  for (const auto& [key, texts] : answers) inner[key] = Json{{"answers", texts}};
  return Json{{"answers", inner}};
}

}  // namespace

std::string CodexAppServerSubmit::encodeOutput(const Answers& answers) {
  return platform::json::compact(answersObject(answers));
}

CodexAppServerSubmit::Result CodexAppServerSubmit::submit(const std::string& threadId, const std::string& callId,
                                                          const CodexUserInputTranscript::Pending& pending,
                                                          const std::string& choice,
                                                          const std::optional<std::vector<std::string>>& choices,
                                                          const Timeouts& timeouts, CodexAppServerRuntime& runtime) {
  return submitAnswers(threadId, callId, buildAnswers(pending, choice, choices), timeouts, runtime);
}

CodexAppServerSubmit::Result CodexAppServerSubmit::submitAnswers(const std::string& threadId,
                                                                 const std::string& callId, const Answers& answers,
                                                                 const Timeouts& timeouts,
                                                                 CodexAppServerRuntime& runtime) {
  // A question asked in a turn our child runs is answered by replying to it: the server
  // drops items injected while it waits.
  if (auto answered = runtime.answerUserInput(threadId, callId, answersObject(answers))) {
    if (*answered) return Result::submitted();
    return resultOf(answered->error());
  }
  const std::string output = encodeOutput(answers);
  // Second route, taken when the runtime's child already writes the thread, so a new child could
  // not resume it. Again, a missing value means the runtime does not hold it.
  if (auto held = runtime.injectOutputIfHeld(threadId, callId, injectItems(callId, output))) {
    if (*held) return Result::submitted();
    return resultOf(held->error());
  }
  // Only the fallback needs the executable, so a missing CLI fails just this last route.
  auto binary = CodexCLI::binaryPath();
  if (!binary) return Result::cliNotFound();
  return runInject(*binary, threadId, callId, output, timeouts);
}

std::vector<std::string> CodexAppServerSubmit::fetchModels(const Timeouts& timeouts) {
  namespace proto = codex_app_server;
  auto binary = CodexCLI::binaryPath();
  if (!binary) return {};
  auto launched = CodexCLI::launchAppServer(*binary);
  if (!launched) return {};
  Child child = std::move(*launched);

  // Ids 1 and 2 here belong to this child's own handshake and model/list. The list request follows
  // the initialized notification under a single deadline of timeouts.models.
  auto deadline = Clock::now() + timeouts.handshake;
  if (!child.write(proto::line(proto::initializeRequest()), deadline)) return {};
  std::string buffer;
  auto reply = proto::readReply(child, buffer, 1, deadline);
  if (!reply || reply->contains("error")) return {};

  deadline = Clock::now() + timeouts.models;
  if (!child.write(proto::line(proto::initializedNotification()), deadline)) return {};
  if (!child.write(proto::line(proto::request(2, "model/list", Json::object())), deadline)) return {};
  buffer.clear();
  reply = proto::readReply(child, buffer, 2, deadline);
  if (!reply || reply->contains("error")) return {};
  auto resultIt = reply->find("result");
  if (resultIt == reply->end() || !resultIt->is_object()) return {};
  const Json result = *resultIt;
  // The result is already copied out, so a slow exit is terminated without losing the ids.
  if (!finish(child, timeouts.exit)) child.terminate();

  // Tried in order: objects under "data", objects under "models", strings under "data", strings
  // under "models". The first array wholly of the expected kind wins, even when it yields no ids.
  for (bool objects : {true, false}) {
    for (const char* key : {"data", "models"}) {
      if (auto ids = idsOf(result, key, objects)) return *ids;
    }
  }
  return {};
}

}  // namespace flarepost
