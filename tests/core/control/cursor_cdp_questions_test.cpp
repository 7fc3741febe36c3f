/*
 * Checks the pure parts of question handling without a browser: how option labels are normalised
 * and classed, how card identity and the stable hash are formed, how page JSON records are decoded
 * into cards, how duplicate cards are merged, and how a typed choice becomes a questionnaire
 * draft. Each test is table-driven or a short run of cases. Inputs go in as plain strings or Json,
 * and whole results are compared.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_answer.h"
#include "core/control/cursor_cdp_questions.h"

#include <gtest/gtest.h>

#include "platform/json_full.h"

namespace cursor_cdp_questions_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;

// Leaves surface at its default; only the id, prompt, options and the two optional ids are set.
QuestionCard card(std::string id, std::string prompt, std::vector<std::string> options,
                  std::optional<std::string> toolCallId = std::nullopt, std::optional<std::string> questionId = std::nullopt) {
  QuestionCard c;
  c.conversationId = std::move(id);
  c.prompt = std::move(prompt);
  c.options = std::move(options);
  c.toolCallId = std::move(toolCallId);
  c.questionId = std::move(questionId);
  return c;
}

TEST(CursorQuestionLabels, NormalisationOtherAndArtifacts) {
  struct Norm {
    std::string label;
    std::string normalized;
    bool other;
  };
  // From these cases: a leading letter or number badge ending in ")" or "." is removed, runs of
  // whitespace including newlines become one space, and case is kept. A label counts as Other only
  // when its whole text after the badge is "other", in any case, optionally followed by "...".
  const std::vector<Norm> labels{
      {"B) Yes", "Yes", false},
      {"2. Yes", "Yes", false},
      {"b.   Yes\n please", "Yes please", false},
      {"  2.  Other...", "Other...", true},
      {"OTHER", "OTHER", true},
      {"c) other", "other", true},
      {"Others", "Others", false},
      {"Other options", "Other options", false},
      {"10) Ten", "Ten", false},
      {"Yes", "Yes", false},
      {"", "", false},
  };
  for (const auto& c : labels) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalizedOptionLabel(c.label), c.normalized);
    EXPECT_EQ(isOtherOptionLabel(c.label), c.other);
  }

  struct Artifact {
    std::string label;
    bool artifact;
  };
  // From these cases, artifacts are blank labels, a whole label that is a path, file name, URL or
  // leading go/ link, and agent status lines such as "Worked for 12s". Labels that only contain
  // one of these inside normal words or sentences are not artifacts.
  const std::vector<Artifact> artifacts{
      {"", true},
      {"   ", true},
      {"/usr/local/bin", true},
      {"~/notes", true},
      {"HTTPS://example.com", true},
      {"ttps://cut.example", true},
      {"go/link", true},
      {"see go/link", false},
      {"http://go/x", true},
      {"Worked for 12s", true},
      {"Thought briefly", true},
      {"Explored 3 files", true},
      {"src/main.ts", true},
      {"main.ts", true},
      {"notes.md is long", false},
      {"a\\b.py", true},
      {"Yes", false},
      {"Keep the current schema", false},
      {"Explorer", false},
      {"google/foo", false},
      {"algo/bar", false},
      {"  Use Postgres  ", false},
  };
  for (const auto& c : artifacts) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(isQuestionUiArtifact(c.label), c.artifact);
  }

  // One non-artifact option is too few; two among three labels pass even when the third is a path.
  EXPECT_TRUE(isPlausibleNativeQuestion({"Yes", "No"}));
  EXPECT_TRUE(isPlausibleNativeQuestion({"src/a.ts", "Yes", "No"}));
  EXPECT_FALSE(isPlausibleNativeQuestion({"src/a.ts", "~/x", "Yes"}));
  EXPECT_FALSE(isPlausibleNativeQuestion({"Yes"}));
  EXPECT_FALSE(isPlausibleNativeQuestion({}));
}

TEST(CursorQuestionCard, IdentityHashAndInternalSubmit) {
  auto c = card("conv", "Pick?", {"A", "B"});
  EXPECT_EQ(c.identity(), "conv\u001EPick?\u001EA\u001FB");
  // Internal submission needs both a tool call id and a non-empty question id.
  EXPECT_FALSE(c.canSubmitInternally());
  c.toolCallId = "tc";
  EXPECT_FALSE(c.canSubmitInternally());
  c.questionId = "";
  EXPECT_FALSE(c.canSubmitInternally());
  c.questionId = "q";
  EXPECT_TRUE(c.canSubmitInternally());
  EXPECT_EQ(stableHash(""), "1505");
  EXPECT_EQ(stableHash("Ship it now?\u001FYes\u001FNo"), "bc5e39562380fa35");
}

TEST(CursorQuestionDecode, RecordsBecomeCards) {
  // Ten options: eight kept, ids by position (the empty id and the blank one are left out).
  Json ten = {{"surface", "agents"},
              {"prompt", "  Pick one?\n"},
              {"options", {"o1", " o2 ", "o3", "o4", "o5", "o6", "o7", "o8", "o9", "o10"}},
              {"optionIds", {"i1", "i2", "", "i4", " ", "i6", "i7", "i8", "i9", "i10"}},
              {"conversationId", " conv-1 "},
              {"toolCallId", " tc-1 "},
              {"questionId", "q-1"},
              {"allowMultiple", true}};
  // The second argument is the conversation selected on the agents page; nullopt means none is
  // known.
  auto cards = decodeQuestionCards(Json::array({ten}).dump(), std::nullopt);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].conversationId, "conv-1");
  EXPECT_EQ(cards[0].prompt, "Pick one?");
  // Options are trimmed and cut to the first eight; o9 and o10 are dropped along with their ids.
  EXPECT_EQ(cards[0].options, (std::vector<std::string>{"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8"}));
  // Ids are paired by position, and empty or blank ids (for o3 and o5) get no entry.
  EXPECT_EQ(cards[0].optionIdsByLabel,
            (std::map<std::string, std::string>{{"o1", "i1"}, {"o2", "i2"}, {"o4", "i4"}, {"o6", "i6"}, {"o7", "i7"}, {"o8", "i8"}}));
  EXPECT_EQ(cards[0].toolCallId, "tc-1");
  EXPECT_EQ(cards[0].questionId, "q-1");
  EXPECT_TRUE(cards[0].allowMultiple);

  // Conversation ids: the record's, the selected one on the agents page, else synthetic.
  const std::string scraped = R"([{"surface":"SURFACE","prompt":"Ship it now?","options":["Yes","","No"],"conversationId":ID}])";
  auto decode = [&](const std::string& surface, const std::string& id, std::optional<std::string> selected) {
    std::string text = scraped;
    text.replace(text.find("SURFACE"), 7, surface);
    text.replace(text.find("ID"), 2, id);
    auto out = decodeQuestionCards(text, selected);
    return out.size() == 1 ? out[0].conversationId + "|" + std::string(rawValue(out[0].surface)) : "<none>";
  };
  // A null or blank record id falls back to the selected conversation.
  EXPECT_EQ(decode("agents", "null", "sel-1"), "sel-1|agents");
  EXPECT_EQ(decode("agents", R"("  ")", "sel-1"), "sel-1|agents");
  EXPECT_EQ(decode("agents", R"("own")", "sel-1"), "own|agents");
  // IDE records never take the agents selection; they get the synthetic hash id.
  EXPECT_EQ(decode("ide", "null", "sel-1"), "cursor-cdp-bc5e39562380fa35|ide");
  EXPECT_EQ(decode("agents", "null", std::nullopt), "cursor-cdp-bc5e39562380fa35|agents");
  // Absent optional fields give nullopt ids, allowMultiple false and no option ids.
  auto plain = decodeQuestionCards(R"([{"surface":"ide","prompt":"Q?","options":["a","b"]}])", std::nullopt);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].toolCallId, std::nullopt);
  EXPECT_EQ(plain[0].questionId, std::nullopt);
  EXPECT_FALSE(plain[0].allowMultiple);
  EXPECT_TRUE(plain[0].optionIdsByLabel.empty());
}

TEST(CursorQuestionDecode, DroppedRecordsAndBadPages) {
  // Records dropped one by one; the rest of the page stays.
  const std::string page = R"([
    {"surface":"ide","prompt":"   ","options":["a","b"]},
    {"surface":"ide","prompt":"One?","options":["a"," "]},
    {"surface":"ide","prompt":"Files?","options":["src/app.ts","~/notes/x","Fine"]},
    {"surface":"ide","prompt":"One file?","options":["src/app.ts","Fine","Also fine"]},
    {"surface":"ide","prompt":"Tool?","options":["src/app.ts","~/notes/x"],"toolCallId":"tc","questionId":null},
    {"surface":"ide","prompt":"Blank tool?","options":["src/app.ts","~/notes/x"],"toolCallId":"  "}
  ])";
  // Dropped, in order: blank prompt, only one option once the blank is removed, two artifacts
  // among three options. "Tool?" is kept with only artifact options because it has a non-blank
  // tool call id; "Blank tool?" is not.
  auto cards = decodeQuestionCards(page, std::nullopt);
  std::vector<std::string> prompts;
  for (const auto& c : cards) prompts.push_back(c.prompt);
  EXPECT_EQ(prompts, (std::vector<std::string>{"One file?", "Tool?"}));

  // All or nothing per page.
  const std::vector<std::string> bad{
      "not json",
      R"({"surface":"ide","prompt":"Q?","options":["a","b"]})",
      R"([{"surface":"editor","prompt":"Q?","options":["a","b"]}])",
      R"([{"surface":"ide","prompt":"Q?","options":["a","b"]},{"surface":"ide","options":["a","b"]}])",
      R"([{"surface":"ide","prompt":"Q?","options":["a","b"]},{"surface":"ide","prompt":"Q?","options":["a",2]}])",
      R"([{"surface":"ide","prompt":"Q?","options":["a","b"],"allowMultiple":"yes"}])",
      R"([{"surface":"ide","prompt":"Q?","options":["a","b"],"conversationId":7}])",
      R"([{"prompt":"Q?","options":["a","b"]}])",
      R"([3])",
      "",
  };
  // Any record with a missing or wrongly typed field, an unknown surface, a non-array page or
  // invalid JSON empties the whole result.
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(decodeQuestionCards(text, "sel").empty());
  }
  EXPECT_TRUE(decodeQuestionCards("[]", std::nullopt).empty());
}

TEST(CursorQuestionMerge, InternalCardWinsInEitherOrder) {
  auto scraped = card("conv", "Pick?", {"A", "B"});
  auto internal = card("conv", "Pick?", {"A", "B"}, "tc", "q");
  auto internal2 = card("conv", "Pick?", {"A", "B"}, "tc2", "q2");
  auto scraped2 = card("conv", "Pick?", {"A", "B"});
  scraped2.allowMultiple = true;
  auto other = card("conv-2", "Pick?", {"A", "B"});

  // Cards with the same identity merge into one; the card with internal ids wins whichever comes
  // first.
  EXPECT_EQ(mergeQuestionCards({scraped, internal}), std::vector<QuestionCard>{internal});
  EXPECT_EQ(mergeQuestionCards({internal, scraped}), std::vector<QuestionCard>{internal});
  // Between two internal cards the first is kept; between two scraped cards the later one is kept,
  // as scraped2 shows.
  EXPECT_EQ(mergeQuestionCards({internal, internal2}), std::vector<QuestionCard>{internal});
  EXPECT_EQ(mergeQuestionCards({scraped, scraped2}), std::vector<QuestionCard>{scraped2});
  auto both = mergeQuestionCards({scraped, other, internal});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(std::find(both.begin(), both.end(), internal) != both.end());
  EXPECT_TRUE(std::find(both.begin(), both.end(), other) != both.end());
}

TEST(CursorQuestionDraft, ChoicesBecomeDrafts) {
  // The question id is trimmed, so the draft keys below use "q1".
  auto withIds = card("c", "Q?", {"A) No", "B) Yes", "Other..."}, "tc", " q1 ");
  withIds.optionIdsByLabel = {{"A) No", "id-no"}, {"B) Yes", "id-yes"}};
  auto selection = [](std::string id) {
    QuestionnaireDraft d;
    d.selections["q1"] = {std::move(id)};
    return d;
  };
  auto freeform = [](std::string text) {
    QuestionnaireDraft d;
    d.selections["q1"] = {"__freeform_other__"};
    d.freeformTexts["q1"] = std::move(text);
    return d;
  };
  // No Other option, and "No" has no id.
  auto noOther = card("c", "Q?", {"Yes", "No"}, "tc", "q1");
  noOther.optionIdsByLabel = {{"Yes", "id-yes"}};
  // The id map is keyed by a raw label that is not among the options, so only the untouched choice
  // "2) No" can find it.
  auto byRawChoice = card("c", "Q?", {"Yes", "No"}, "tc", "q1");
  byRawChoice.optionIdsByLabel = {{"2) No", "id-raw"}, {"Elsewhere", "x"}};
  // Other exists only as a key in the id map, not as a displayed option.
  auto otherOnlyInIds = card("c", "Q?", {"Yes", "No"}, "tc", "q1");
  otherOnlyInIds.optionIdsByLabel = {{"Yes", "id-yes"}, {"Other", "id-other"}};
  auto noIds = card("c", "Q?", {"Yes", "No"}, "tc", "q1");

  struct Case {
    const char* name;
    QuestionCard card;
    std::string choice;
    std::optional<QuestionnaireDraft> expected;
  };
  // The choice is trimmed, then matched with case kept. A match with an id gives a selection. An
  // unmatched choice becomes free text. A match without an id becomes free text only when an Other
  // label exists; otherwise no draft is made. A blank choice, or a missing question id, also gives
  // no draft.
  const std::vector<Case> cases{
      {"id by normalised label", withIds, "B) Yes", selection("id-yes")},
      {"case matters", withIds, "  yes ", freeform("yes")},
      {"plain match", withIds, "Yes", selection("id-yes")},
      {"other option chosen", withIds, "Other...", freeform("Other...")},
      {"no match with other", withIds, "  Maybe later\n", freeform("Maybe later")},
      {"no match without other", noOther, "Maybe", freeform("Maybe")},
      {"match without id and no other", noOther, "No", std::nullopt},
      {"match by the raw choice", byRawChoice, "2) No", selection("id-raw")},
      {"other among the ids", otherOnlyInIds, "No", freeform("No")},
      {"no ids and no other", noIds, "Yes", std::nullopt},
      {"no ids, no match", noIds, "Perhaps", freeform("Perhaps")},
      {"blank choice", withIds, "  ", std::nullopt},
      {"no question id", card("c", "Q?", {"Yes", "No"}, "tc"), "Maybe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(questionnaireDraft(c.card, c.choice), c.expected);
  }
}

}  // namespace cursor_cdp_questions_test
