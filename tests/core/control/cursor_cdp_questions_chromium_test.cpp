/*
 * Runs the question-card and answer functions against a real headless Chromium that plays the part
 * of Cursor, using fixture pages for the agents window and an IDE page. FakeCursor makes Cursor's
 * process listing point at that browser's debugging port. It also fakes the clock and sleep used
 * for pacing, and it opens, lists, closes and inspects pages over the DevTools HTTP and WebSocket
 * endpoints. Each test builds a TempHome and then a FakeCursor, opens the fixtures it needs, and
 * calls the public functions. It then reads globals that the fixture scripts record (clicks,
 * answers, submissions) to check what happened inside the page.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_answer.h"
#include "core/control/cursor_cdp_questions.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/files.h"
#include "platform/tools.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/sqlite_fixture.h"
#include "platform/json_full.h"

namespace cursor_cdp_questions_chromium_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;

// kHostileChoices uses this character to check that text containing it reaches the page unchanged.
const std::string kLineSeparator = "\xE2\x80\xA8";  // U+2028

// Headless Chromium standing in for Cursor: a fake ps names its port and a user-data
// folder whose database records "conv-previous" as the selected conversation.
struct FakeCursor {
  // Declared first so it is constructed before the constructor body reads its port, and destroyed
  // last.
  testsupport::HeadlessChromium chromium;
  testsupport::TempDir bin;
  // Stands in for Cursor's user-data folder; its state.vscdb is where the selected conversation is
  // read from.
  testsupport::TempDir userData;
  // Shared by the two pacing lambdas: the sleep lambda adds to this count and the clock lambda
  // reads it. The lambdas hold their own copy of the pointer, so the count lives as long as the
  // installed Pacing does.
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);

  FakeCursor() {
    auto db = userData / "User" / "globalStorage" / "state.vscdb";
    std::filesystem::create_directories(db.parent_path());
    testsupport::makeItemTable(db);
    testsupport::putItem(db, "cursor/glass.selectedAgent", "conv-previous");
    // One ps output line: owner uid, the Cursor executable, its user-data folder and the browser's
    // real debugging port. Rewriting this file later changes what every following discovery sees.
    bin.write("out.txt", std::to_string(::getuid()) + " /Applications/Cursor.app/Contents/MacOS/Cursor --user-data-dir=" +
                             userData.path().string() + " --remote-debugging-port=" + std::to_string(chromium.port()) + "\n");
    // Each run of the script appends one line to "runs" before printing out.txt, so psRuns counts
    // how many times discovery listed processes.
    auto ps = bin.write("ps", "#!/bin/sh\necho run >> '" + (bin / "runs").string() + "'\ncat '" + (bin / "out.txt").string() + "'\n");
    ::chmod(ps.c_str(), 0755);
    platform::tools::setPath("ps", ps.string());
    // The selection waits poll a database that the page never changes: let them pass at once.
    auto base = std::chrono::steady_clock::now();
    // A sleep of 0.25 s adds 250000 to the count, so the next clock read is base + 250 ms and no
    // real time passes.
    setPacing(Pacing{[base, m = micros] { return base + std::chrono::microseconds(m->load()); },
                     [m = micros](std::chrono::duration<double> d) { m->fetch_add(static_cast<std::int64_t>(d.count() * 1e6)); }});
  }
  // Undoes both global settings made in the constructor, so later tests see neither the fake clock
  // nor the script.
  ~FakeCursor() {
    setPacing({});
    platform::tools::setPath("ps", "");
  }

  int psRuns() const {
    auto text = platform::files::read(bin / "runs");
    // "runs" does not exist until the script first runs, so a missing file counts as zero runs.
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  // Opens a fixture page and returns its target id once its scripts have run.
  std::string open(const std::string& fixture, const std::string& hash = "") {
    auto path = chromium.files().write(fixture, testsupport::fixtureText("hand-made/cursor-agents/" + fixture));
    // Any hash fragment stays part of the URL that /json lists, so entryOf must match it exactly.
    std::string url = "file://" + path.string() + hash;
    auto created = cdpCall("Target.createTarget", Json{{"url", url}}, chromium.browserWebSocketUrl(), 10.0);
    EXPECT_TRUE(created.has_value());
    // If target creation fails, the test continues with an empty id; the EXPECT above has already
    // recorded the failure.
    std::string target = created ? platform::json::getString(*created, "targetId").value_or("") : "";
    // The browser lists the page's title a little after the page has loaded, and the new
    // target shows an empty first document before the fixture's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto entry = entryOf(url);
      // All three checks are needed: a non-empty listed title, a complete document, and a live
      // title equal to the listed one. Together they show that the listing belongs to the fixture
      // document and not to the blank first document.
      if (entry && !entry->first.empty() && evaluate("document.readyState === 'complete'", entry->second, 2.0) == true &&
          evaluateString("document.title", entry->second, 2.0) == entry->first) {
        return target;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After 30 s the test is marked failed but still gets the target id, so it can close the page.
    ADD_FAILURE() << "page did not load: " << fixture;
    return target;
  }
  // Closing is asynchronous; this polls /json up to 250 times at 20 ms (about 5 s) until the id is
  // gone. If it is still listed after that, the method returns anyway.
  void close(const std::string& target) {
    EXPECT_TRUE(cdpCall("Target.closeTarget", Json{{"targetId", target}}, chromium.browserWebSocketUrl(), 10.0).has_value());
    for (int i = 0; i < 250; ++i) {
      auto body = synchronousData(chromium.endpoint() + "/json", 2.0).value_or("");
      if (body.find(target) == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The listed title and WebSocket URL of the page showing url.
  std::optional<std::pair<std::string, std::string>> entryOf(const std::string& url) {
    // An unreachable endpoint gives "[]", which yields no entry instead of an error.
    auto list = platform::json::parse(synchronousData(chromium.endpoint() + "/json", 2.0).value_or("[]"));
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& entry : *list) {
      if (platform::json::getString(entry, "url") != url) continue;
      // Entries without a WebSocket URL cannot be evaluated in, so the search moves on to the next
      // match.
      auto ws = platform::json::getString(entry, "webSocketDebuggerUrl");
      if (ws) return std::pair{platform::json::getString(entry, "title").value_or(""), *ws};
    }
    return std::nullopt;
  }
  std::optional<std::string> pageOf(const std::string& url) {
    auto entry = entryOf(url);
    if (!entry) return std::nullopt;
    return entry->second;
  }
  // Returns an empty string when no agents page is found, which tests check with
  // ASSERT_FALSE(page.empty()).
  std::string agents() { return agentsPage(chromium.endpoint(), 2.0).value_or(""); }
  // A page global as JSON.
  Json global(const std::string& page, const std::string& name) {
    // An undefined global is turned into null, because JSON.stringify(undefined) yields no JSON
    // text.
    auto text = evaluateString("JSON.stringify(window." + name + " === undefined ? null : window." + name + ")", page, 5.0);
    // An evaluation failure becomes a string naming the error, so comparisons fail with a readable
    // value instead of throwing.
    if (!text) return Json("<error " + std::string(errorName(text.error())) + ">");
    return platform::json::parse(*text).value_or(Json("<error>"));
  }
};

QuestionCard card(std::string id, Surface surface, std::string prompt, std::vector<std::string> options) {
  QuestionCard c;
  c.conversationId = std::move(id);
  c.surface = surface;
  c.prompt = std::move(prompt);
  c.options = std::move(options);
  return c;
}

// Cards as readable lines, sorted: the order of visible cards is not defined.
std::vector<std::string> sorted(const std::vector<QuestionCard>& cards) {
  // Every field, including ids, allowMultiple and the two optional ids (shown as "-" when absent),
  // goes into the dump. That way two lists are equal only if the cards match completely.
  std::vector<std::string> out;
  for (const auto& c : cards) {
    Json j = {{"conversationId", c.conversationId}, {"surface", c.surface},     {"prompt", c.prompt},
              {"options", c.options},               {"ids", c.optionIdsByLabel}, {"multiple", c.allowMultiple},
              {"toolCallId", c.toolCallId.value_or("-")}, {"questionId", c.questionId.value_or("-")}};
    out.push_back(j.dump());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A card the agent can answer internally: it has a tool call id, a question id and an option id
// for each label.
QuestionCard databaseCard() {
  auto c = card("conv-ask", Surface::agents, "Which database should we use?", {"A) Postgres", "SQLite", "Other..."});
  c.toolCallId = "tool-1";
  c.questionId = "q-1";
  c.optionIdsByLabel = {{"A) Postgres", "opt-pg"}, {"SQLite", "opt-sqlite"}, {"Other...", "opt-other"}};
  return c;
}

const std::vector<std::string> kHostileChoices{
    "He said \"yes\" and 'no'",
    "back\\slash \\\" \\u0041",
    "${window.__owned = 1}",
    "line" + kLineSeparator + "separator",
    "</script><script>window.__owned = 1</script>",
    "first line\nsecond line",
    "`]);window.__owned = 1;//",
};

TEST(CursorQuestionsChromium, VisibleCardsFromAgentsSidebarAndIdePages) {
  testsupport::TempHome home;
  FakeCursor cursor;
  cursor.open("questions-window.html");
  cursor.open("ide-question.html");

  // The sidebar gives no option id for "Plain 3" and "Plain 6", so only six labels get ids.
  auto ten = card("conv-ten-options", Surface::agents, "Pick a number?",
                  {"Choice 1", "Choice 2", "Plain 3", "Choice 4", "Choice 5", "Plain 6", "Choice 7", "Choice 8"});
  ten.toolCallId = "tool-10";
  ten.questionId = "10";
  ten.allowMultiple = true;
  ten.optionIdsByLabel = {{"Choice 1", "id-1"}, {"Choice 2", "id-2"}, {"Choice 4", "id-4"},
                          {"Choice 5", "id-5"}, {"Choice 7", "id-7"}, {"Choice 8", "id-8"}};
  // The conv-previous cards have no id of their own and take the selection stored in the
  // FakeCursor database. The IDE card's id is derived from a hash of its prompt and options.
  const std::vector<QuestionCard> expected{
      databaseCard(),  // read by both scripts, kept once with its ids
      ten,
      card("conv-previous", Surface::agents, "Ship it now?", {"Yes", "No"}),
      card("conv-previous", Surface::agents, "Deploy where?", {"Staging", "Production", "Other..."}),
      card("conv-previous", Surface::agents, "Locked question?", {"Yes", "No"}),
      card("cursor-cdp-bc5e39562380fa35", Surface::ide, "Ship it now?", {"Yes", "No"}),
  };
  // The second argument decides whether hidden cards are included; with true, the fixture's
  // "Hidden question?" card appears as well.
  auto cards = visibleQuestionCards(5.0, false);
  ASSERT_TRUE(cards.has_value()) << errorName(cards.error());
  EXPECT_EQ(sorted(*cards), sorted(expected));

  auto withHidden = visibleQuestionCards(5.0, true);
  ASSERT_TRUE(withHidden.has_value());
  auto all = expected;
  all.push_back(card("conv-previous", Surface::agents, "Hidden question?", {"Left", "Right"}));
  EXPECT_EQ(sorted(*withHidden), sorted(all));

  // The scripts on their own: two-question and two-call conversations, the idle one and the
  // numeric header give no record; the sidebar script reads no page cards.
  auto sidebar = evaluateString(sidebarQuestionCardsExpression(), cursor.agents(), 5.0);
  ASSERT_TRUE(sidebar.has_value());
  auto records = platform::json::parse(*sidebar);
  ASSERT_TRUE(records && records->is_array());
  std::vector<std::string> ids;
  for (const auto& r : *records) ids.push_back(r.value("conversationId", ""));
  // Only the two cards that have a single question from a single tool call come back, in page
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"conv-ask", "conv-ten-options"}));
  // Option ids are listed by position, with "" where an option has no id; the decoder later drops
  // those from optionIdsByLabel.
  EXPECT_EQ((*records)[1]["optionIds"], Json::parse(R"(["id-1","id-2","","id-4","id-5","","id-7","id-8"])"));
}

TEST(CursorQuestionsChromium, BrokenSidebarScriptAndIdeOnlyCursor) {
  testsupport::TempHome home;
  FakeCursor cursor;
  auto agents = cursor.open("questions-window.html", "#broken-sidebar");
  cursor.open("ide-question.html");
  // A broken sidebar script fails the whole call, even though the IDE page on its own would have
  // answered.
  EXPECT_EQ(visibleQuestionCards(3.0, false), std::unexpected(ClientError::invalidResponse));

  cursor.close(agents);
  const std::vector<QuestionCard> ideOnly{card("cursor-cdp-bc5e39562380fa35", Surface::ide, "Ship it now?", {"Yes", "No"})};
  auto onlyIde = visibleQuestionCards(3.0, false);
  ASSERT_TRUE(onlyIde.has_value());
  EXPECT_EQ(sorted(*onlyIde), sorted(ideOnly));
  // Probing needs the agents page, so once it is closed the probe fails even though a Cursor
  // endpoint is still present.
  EXPECT_EQ(probeQuestionCards({"conv-probe-one"}, 1.0), std::unexpected(ClientError::agentsPageMissing));

  // Discovery now finds a process that is not Cursor, on port 1, so both functions fail before any
  // page is looked at.
  cursor.bin.write("out.txt", std::to_string(::getuid()) + " /usr/bin/unrelated --remote-debugging-port=1\n");
  EXPECT_EQ(visibleQuestionCards(1.0, false), std::unexpected(ClientError::endpointUnavailable));
  EXPECT_EQ(probeQuestionCards({"conv-probe-one"}, 1.0), std::unexpected(ClientError::endpointUnavailable));
}

TEST(CursorQuestionsChromium, ProbeSelectsEachConversationAndRestoresTheSelection) {
  testsupport::TempHome home;
  FakeCursor cursor;
  cursor.open("questions-window.html", "#probe");
  auto page = cursor.agents();
  ASSERT_FALSE(page.empty());

  // Ids that are blank after trimming are skipped; with none left, no process listing happens at
  // all, which psRuns confirms.
  EXPECT_EQ(probeQuestionCards({"", "  \n"}, 1.0), std::vector<QuestionCard>{});
  EXPECT_EQ(cursor.psRuns(), 0);

  // Ids are trimmed and blanks skipped. The unknown conversation gives no card and is never
  // clicked. The repeated id is clicked again but yields only one card.
  auto cards = probeQuestionCards({" conv-probe-one ", "", "conv-missing-xyz", "conv-probe-two", "conv-probe-one"}, 3.0);
  ASSERT_TRUE(cards.has_value());
  EXPECT_EQ(sorted(*cards), sorted({
                        card("conv-probe-one", Surface::agents, "Probe question one?", {"Red", "Blue"}),
                        card("conv-probe-two", Surface::agents, "Probe question two?", {"Up", "Down", "Sideways"}),
                    }));
  EXPECT_EQ(cards->front().conversationId, "conv-probe-one");
  // After the probes, the selection is set back to conv-previous, the conversation stored in the
  // database.
  EXPECT_EQ(cursor.global(page, "__clicks"),
            Json::parse(R"(["conv-probe-one","conv-probe-two","conv-probe-one","conv-previous"])"));
}

TEST(CursorQuestionsChromium, InternalSubmitThroughThePausedRenderer) {
  testsupport::TempHome home;
  FakeCursor cursor;
  cursor.open("questions-window.html", "#answer");
  auto page = cursor.agents();
  ASSERT_FALSE(page.empty());

  // databaseCard can be submitted internally, so the draft goes straight to the page and no option
  // is clicked, which is why __answers stays empty.
  ASSERT_TRUE(answerQuestion(databaseCard(), "SQLite", 3.0).has_value());
  Json expected = Json::parse(R"([{"conversationId":"conv-ask",
    "questionnaire":{"toolCallId":"tool-1","bubbleId":"bubble-7","params":{"questions":[{"id":"q-1"}]}},
    "draft":{"selections":{"q-1":["opt-sqlite"]},"freeformTexts":{},"freeformRichTexts":{}}}])");
  // The bubble id is not on the card; it comes from the page's pending questionnaire.
  EXPECT_EQ(cursor.global(page, "__submitted"), expected);
  EXPECT_EQ(cursor.global(page, "__disposed"), 1);
  EXPECT_EQ(cursor.global(page, "__getStatesCalls"), 1);
  EXPECT_EQ(cursor.global(page, "__sablePendingAskSubmit"), nullptr);
  EXPECT_EQ(cursor.global(page, "__clicks"), Json::parse(R"(["conv-ask","conv-previous"])"));
  EXPECT_EQ(cursor.global(page, "__answers"), Json::array());
  // The renderer runs and the breakpoint is gone.
  EXPECT_EQ(evaluate("window.__SSG_COMPOSER_PROVIDER__.getStates().length === 0", page, 2.0), true);

  // Choices outside the options become free text, exactly as typed on the phone but trimmed.
  for (const auto& choice : kHostileChoices) {
    // Each choice is padded with spaces and a newline; the submitted free text must equal the
    // choice without that padding.
    SCOPED_TRACE(choice);
    ASSERT_TRUE(answerQuestion(databaseCard(), "  " + choice + "\n", 3.0).has_value());
    auto submitted = cursor.global(page, "__submitted");
    ASSERT_TRUE(submitted.is_array() && !submitted.empty());
    EXPECT_EQ(submitted.back()["draft"], (Json{{"selections", {{"q-1", {"__freeform_other__"}}}},
                                               {"freeformTexts", {{"q-1", choice}}},
                                               {"freeformRichTexts", Json::object()}}));
  }
  EXPECT_EQ(cursor.global(page, "__owned"), nullptr);

  // The agent refuses: the UI fallback finds no card with this prompt; the selection still comes back.
  evaluate("(() => { window.__submitResult = false; window.__clicks = []; return true; })()", page, 2.0);
  // With internal submission refused, the UI fallback is tried; the #answer page has no card with
  // this prompt, so the call fails. The previous selection is still restored first.
  EXPECT_EQ(answerQuestion(databaseCard(), "SQLite", 3.0), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(cursor.global(page, "__clicks"), Json::parse(R"(["conv-ask","conv-previous"])"));
  EXPECT_EQ(cursor.global(page, "__sablePendingAskSubmit"), nullptr);

  // A card whose conversation Cursor has not loaded fails in the page at its first stage.
  auto unloaded = databaseCard();
  unloaded.conversationId = "conv-answer";
  // Called directly with the page, this shows that the failure comes from the page itself. The
  // following evaluate shows the page still responds afterwards.
  EXPECT_EQ(submitPendingQuestionnaire(unloaded, "SQLite", page, 3.0), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(evaluate("true", page, 2.0), true);
}

TEST(CursorQuestionsChromium, FallbackClicksTheOptionOrTypesIntoOther) {
  testsupport::TempHome home;
  FakeCursor cursor;
  auto answerTarget = cursor.open("questions-window.html", "#answer");
  auto page = cursor.agents();
  ASSERT_FALSE(page.empty());
  auto deploy = card("conv-answer", Surface::agents, "Deploy where?", {"Staging", "Production", "Other..."});

  ASSERT_TRUE(answerQuestion(deploy, "Production", 3.0).has_value());
  // deploy has no tool call or question ids, so the answer goes through the UI: the option is
  // clicked and is recorded with its badge letter.
  EXPECT_EQ(cursor.global(page, "__answers"), Json::parse(R"([{"option":"B Production","text":""}])"));
  EXPECT_EQ(cursor.global(page, "__clicks"), Json::parse(R"(["conv-answer","conv-previous"])"));
  // A label starting with a badge letter: the choice is matched as it stands.
  ASSERT_TRUE(answerQuestion(deploy, "Staging", 3.0).has_value());
  EXPECT_EQ(cursor.global(page, "__answers").back(), Json::parse(R"({"option":"A Staging","text":""})"));

  // Choices that match no option are typed into the Other... option, unchanged.
  for (const auto& choice : kHostileChoices) {
    SCOPED_TRACE(choice);
    ASSERT_TRUE(answerQuestion(deploy, choice, 3.0).has_value());
    EXPECT_EQ(cursor.global(page, "__answers").back(), (Json{{"option", "C Other..."}, {"text", choice}}));
    EXPECT_EQ(cursor.global(page, "__typed").back(), choice);
  }
  // A hostile prompt finds no card and runs nothing.
  auto hostilePrompt = deploy;
  // The prompt is compared as data against card prompts; none matches, so nothing in the string
  // runs.
  hostilePrompt.prompt = "\"]);window.__owned = 1;//";
  EXPECT_EQ(answerQuestion(hostilePrompt, "Production", 3.0), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(cursor.global(page, "__owned"), nullptr);

  // A Continue that stays disabled is not pressed.
  cursor.close(answerTarget);
  cursor.open("questions-window.html", "#locked");
  page = cursor.agents();
  evaluate("(() => { window.__clicks = []; return true; })()", page, 2.0);
  auto locked = card("conv-answer", Surface::agents, "Locked question?", {"Yes", "No"});
  EXPECT_EQ(answerQuestion(locked, "Yes", 3.0), std::unexpected(ClientError::submissionFailed));
  // The conversation is still selected and then restored, even though the submit is refused.
  EXPECT_EQ(cursor.global(page, "__clicks"), Json::parse(R"(["conv-answer","conv-previous"])"));

  // IDE cards are answered on IDE pages and never change the agents window's selection.
  cursor.open("ide-question.html");
  // The IDE card's id is the synthetic one, so it cannot name an agents conversation to select.
  auto ide = card("cursor-cdp-bc5e39562380fa35", Surface::ide, "Ship it now?", {"Yes", "No"});
  evaluate("(() => { window.__clicks = []; return true; })()", page, 2.0);
  ASSERT_TRUE(answerQuestion(ide, "No", 3.0).has_value());
  auto idePage = cursor.pageOf("file://" + (cursor.chromium.files() / "ide-question.html").string());
  ASSERT_TRUE(idePage.has_value());
  EXPECT_EQ(cursor.global(*idePage, "__answers"), Json::parse(R"(["B) No"])"));
  // "Maybe" matches no option on the IDE card, and the call fails.
  EXPECT_EQ(answerQuestion(ide, "Maybe", 3.0), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(cursor.global(page, "__clicks"), Json::array());

  // Without an agents window an agents card has nowhere to go.
  auto agentsTargets = synchronousData(cursor.chromium.endpoint() + "/json", 2.0).value_or("");
  auto list = platform::json::parse(agentsTargets).value_or(Json::array());
  for (const auto& entry : list) {
    if (platform::json::getString(entry, "title") == kAgentsWindowTitle) cursor.close(entry.value("id", ""));
  }
  EXPECT_EQ(answerQuestion(deploy, "Production", 3.0), std::unexpected(ClientError::agentsPageMissing));
}

}  // namespace cursor_cdp_questions_chromium_test
