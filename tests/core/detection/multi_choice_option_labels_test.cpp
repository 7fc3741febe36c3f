/*
 * Tests for the option-label extractors of the multi-choice prompt detector and the text checks
 * they rely on. Most tests hold a table of named cases, run one extractor on each text and compare
 * the result with the expected labels, where std::nullopt means no list may be reported. The cases
 * fix how labels are normalised, sorted, deduplicated and cut, which markers start a run and what
 * breaks it, and which cues switch a result on or off: ask phrases, recaps, status headings, and
 * single- or multi-select words.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/detection/multi_choice_prompt_detector.h"

namespace multi_choice_option_labels_test {

namespace mcp = flarepost::MultiChoicePromptDetector;
using Labels = mcp::Labels;
using OptLabels = std::optional<Labels>;

namespace {

// Joins n copies of s; zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The name is streamed into the failure message so a failing row can be told apart, and a
// std::nullopt expected means the extractor must find no list.
struct LabelCase {
  const char* name;
  std::string text;
  OptLabels expected;
};

}  // namespace

TEST(OptionLabels, PlanNamesDedupeSortAndCutToEight) {
  const std::vector<LabelCase> cases = {
      {"dedupe and sort", "先说方案B，再说方案A，最后还是方案B。", Labels{"方案A", "方案B"}},
      {"one plan is no list", "方案A 已经做完了。", std::nullopt},
      {"same plan twice", "方案A 和 方案 A", std::nullopt},
      {"space removed", "方案 C 或者方案B", Labels{"方案B", "方案C"}},
      {"nine letters keep eight", "方案I 方案H 方案G 方案F 方案E 方案D 方案C 方案B 方案A",
       Labels{"方案A", "方案B", "方案C", "方案D", "方案E", "方案F", "方案G", "方案H"}},
      {"small letter is no plan", "方案a 方案b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::internal::fangAnLabels(c.text), c.expected) << c.name;
}

TEST(OptionLabels, BoldBullets) {
  // The limit of 72 covers the whole label here: "A " is 2 characters, plus 69 body characters and
  // the ellipsis, makes 72.
  const std::string longBody = repeat("长", 100);
  const std::vector<LabelCase> cases = {
      {"letter then text", "- **A** 保守方案\n- **B** 激进方案", Labels{"A 保守方案", "B 激进方案"}},
      {"text inside bold", "**A. 稳妥**\n**B. 激进方案**", Labels{"A. 稳妥", "B. 激进方案"}},
      {"Other ending", "* **A** 修前端\n* **B** 修后端\n* **Other** 你来说", Labels{"A 修前端", "B 修后端", "Other 你来说"}},
      {"cut at 72", "- **A** " + longBody + "\n- **B** 短", Labels{"A " + repeat("长", 69) + "…", "B 短"}},
      {"duplicates kept once", "- **A** 同\n- **A** 同", std::nullopt},
      {"letter E is no bullet", "- **E** 五\n- **F** 六", std::nullopt},
      {"single bullet", "- **A** 只有一个", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::internal::markdownBulletLabels(c.text), c.expected) << c.name;
}

// A block must start at 1 and count up by one, and a gap ends it. A line numbered 9 or 0 is
// skipped without ending the block, 、 needs a space after it, fullwidth digits are not read, and a
// lone item makes no block. Each label is rewritten as "N. body" whatever the marker or leading
// zeros were.
TEST(OptionLabels, NumberedBlocks) {
  using Blocks = std::vector<Labels>;
  struct BlockCase {
    const char* name;
    std::string text;
    Blocks expected;
  };
  const std::vector<BlockCase> cases = {
      {"1,2,3 then 1,2", "1. 甲\n2. 乙\n3. 丙\n说明\n1. 子\n2. 丑", Blocks{{"1. 甲", "2. 乙", "3. 丙"}, {"1. 子", "2. 丑"}}},
      {"2,3,4 starts late", "2. 乙\n3. 丙\n4. 丁", Blocks{}},
      {"1,2,4 breaks at 4", "1. 甲\n2. 乙\n4. 丁", Blocks{{"1. 甲", "2. 乙"}}},
      {"1,3 is no block", "1. 甲\n3. 丙", Blocks{}},
      {"9 and 0 skipped without a break", "1. 甲\n9. 玖\n0. 零\n2. 乙", Blocks{{"1. 甲", "2. 乙"}}},
      {"markers ) and 、, leading zero", "01) 甲\n2、 乙", Blocks{{"1. 甲", "2. 乙"}}},
      {"、 needs a space after it", "1、甲\n2、乙", Blocks{}},
      {"bold body cleaned", "1. **快** 修\n2. ****\n2. 慢**慢**", Blocks{{"1. 快 修", "2. 慢慢"}}},
      {"fullwidth digits do not read", "１. 甲\n２. 乙", Blocks{}},
      {"single item", "1. 甲", Blocks{}},
  };
  for (const auto& c : cases) {
    // Unlike the bullet labels above, the 72 here limits the body alone, not the "N. " prefix.
    EXPECT_EQ(mcp::internal::contiguousNumberedLabelBlocks(c.text, 72), c.expected) << c.name;
  }
  // A body of 100 characters keeps 71 and "…", so the label reaches 75 characters.
  auto blocks = mcp::internal::contiguousNumberedLabelBlocks("1. " + repeat("长", 100) + "\n2. 短", 72);
  // ASSERT stops the test on a wrong size, so blocks[0][0] is never read from an empty vector.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0][0], "1. " + repeat("长", 71) + "…");
}

// Numbered labels are returned only when the list reads as a choice: an ask phrase follows it, or
// its last item is Other or 其他. A choice already made, a report heading before the list, or no ask
// at all gives std::nullopt. With two blocks, the last one is used.
TEST(OptionLabels, NumberedLabelsNeedAnAskSignal) {
  const std::vector<LabelCase> cases = {
      {"ask signal", "1. 修复登录\n2. 优化缓存\n你选哪个？", Labels{"1. 修复登录", "2. 优化缓存"}},
      {"labels of the last block", "1. 甲\n2. 乙\n3. 丙\n接下来做哪个：\n1. 子\n2. 丑", Labels{"1. 子", "2. 丑"}},
      {"no ask signal", "1. 修复登录\n2. 优化缓存\n都完成了。", std::nullopt},
      {"bounded ask phrase", "1. 修复登录\n2. 优化缓存\n你选一下", Labels{"1. 修复登录", "2. 优化缓存"}},
      {"a choice already made", "1. 修复登录\n2. 优化缓存\n你选了第一个。", std::nullopt},
      {"status summary", "## 改了什么\n1. 修复登录\n2. 优化缓存\n哪个需要再看？", std::nullopt},
      {"Other ending without ask", "1. 修复登录\n2. 优化缓存\n3. Other（自己说）", Labels{"1. 修复登录", "2. 优化缓存", "3. Other（自己说）"}},
      {"其他 ending", "1. 修复登录\n2. 其他", Labels{"1. 修复登录", "2. 其他"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::numberedOptionLabels(c.text, 72), c.expected) << c.name;
  // A summary line before the list turns off the choice reading, even with a question after it.
  EXPECT_TRUE(mcp::numberedListLooksLikeUserChoice("1. 甲\n2. 乙\nwhat next?"));
  EXPECT_FALSE(mcp::numberedListLooksLikeUserChoice("工作总结\n1. 甲\n2. 乙\nwhat next?"));
}

// A lettered run must start at uppercase A and stops at the first skipped letter. The last run in
// the text wins, and parenthesised tags, bullets and ) or space markers are all normalised to "X.
// body".
TEST(OptionLabels, LetteredBlocks) {
  const std::vector<LabelCase> cases = {
      {"A, B, D keeps A and B", "A. 保留\nB. 重写\nD. 删除", Labels{"A. 保留", "B. 重写"}},
      {"B, C without A", "B. 重写\nC. 删除", std::nullopt},
      {"parenthesised tags", "A（推荐）保留旧接口\nB (risky) 重写", Labels{"A. 保留旧接口", "B. 重写"}},
      {"bullets and spaces", "- A) 只改前端\n* B 前后端一起", Labels{"A. 只改前端", "B. 前后端一起"}},
      {"last block wins", "A. 一\nB. 二\n\nA. 三\nB. 四\nC. 五", Labels{"A. 三", "B. 四", "C. 五"}},
      {"small letters do not count", "a. one\nb. two", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::letteredOptionLabels(c.text, 72), c.expected) << c.name;
}

// When several kinds of list are present, plan names win over bold bullets, bullets over numbered
// lines, and numbered lines over lettered ones. Options that appear only after a recap marker are
// not seen.
TEST(OptionLabels, ExtractorOrderAndRecap) {
  const std::vector<LabelCase> cases = {
      {"plans before bullets", "方案A\n方案B\n- **A** x\n- **B** y", Labels{"方案A", "方案B"}},
      {"bullets before numbers", "- **A** x\n- **B** y\n1. 一\n2. 二\n选哪个？", Labels{"A x", "B y"}},
      {"numbers before letters", "1. 一\n2. 二\nA. 甲\nB. 乙\n选哪个？", Labels{"1. 一", "2. 二"}},
      {"letters last", "A. 甲\nB. 乙", Labels{"A. 甲", "B. 乙"}},
      {"options only in the recap", "改完了。\n※ recap: 方案A 或 方案B", std::nullopt},
      {"nothing", "没有选项。", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::extractOptionLabels(c.text), c.expected) << c.name;
}

// A marker line may start with * or ※, and "recap" matches in any case, followed by an ASCII or
// fullwidth colon. Text with no marker comes back untouched, white space included. Otherwise the
// text before the first marker line is returned, trimmed.
TEST(OptionLabels, RecapCut) {
  EXPECT_EQ(mcp::textByStrippingAgentRecap("  没有总结  \n"), "  没有总结  \n");
  EXPECT_EQ(mcp::textByStrippingAgentRecap("  前面  \n* recap: 后面"), "前面");
  EXPECT_EQ(mcp::textByStrippingAgentRecap("前面\n※ recap：x\nRECAP: y"), "前面");
  EXPECT_EQ(mcp::textByStrippingAgentRecap("a\nb\nRecap: c\n※ recap: d"), "a\nb");
  // A marker must start a line.
  EXPECT_EQ(mcp::textByStrippingAgentRecap("see recap: here"), "see recap: here");
}

// The body is trimmed and its ** marks removed; if nothing is left, the result is std::nullopt.
// The limit counts the ellipsis: "abcdef" with 4 keeps "abc" plus "…", while a body of exactly 4
// stays whole.
TEST(OptionLabels, CleanedOptionBody) {
  EXPECT_EQ(mcp::internal::cleanedOptionBody("  **粗体** 说明 ", 72), "粗体 说明");
  EXPECT_EQ(mcp::internal::cleanedOptionBody("前**中**后", 72), "前中后");
  EXPECT_EQ(mcp::internal::cleanedOptionBody("****", 72), std::nullopt);
  EXPECT_EQ(mcp::internal::cleanedOptionBody("   ", 72), std::nullopt);
  EXPECT_EQ(mcp::internal::cleanedOptionBody("abcdef", 4), "abc…");
  EXPECT_EQ(mcp::internal::cleanedOptionBody("abcd", 4), "abcd");
}

// A report heading or a RECAP line marks a summary. A later line that asks for a choice, in either
// language, cancels it, but a choice already made does not. Text with plan names around the marker
// is not treated as a summary.
TEST(OptionLabels, StatusSummary) {
  EXPECT_TRUE(mcp::isAgreementOrStatusSummary("### 改了什么\n- 修了登录"));
  EXPECT_TRUE(mcp::isAgreementOrStatusSummary("* RECAP everything done"));
  EXPECT_FALSE(mcp::isAgreementOrStatusSummary("修了登录"));
  EXPECT_FALSE(mcp::isAgreementOrStatusSummary("工作总结\n下面请选择"));
  EXPECT_FALSE(mcp::isAgreementOrStatusSummary("工作总结\nWhich option?"));
  EXPECT_FALSE(mcp::isAgreementOrStatusSummary("工作总结\n你选择哪个"));
  EXPECT_TRUE(mcp::isAgreementOrStatusSummary("工作总结\n你选择了方案A"));
  EXPECT_FALSE(mcp::isAgreementOrStatusSummary("方案A\n工作总结\n方案 B"));
  // Only the last 2400 characters are searched for the marker.
  EXPECT_FALSE(mcp::isAgreementOrStatusSummary("工作总结\n" + repeat("字", 2400)));
}

// The latest cue in the text decides: a single-select phrase after a multi-select one gives false,
// and the reverse gives true. 多选 followed by uppercase letters counts as a multi-select cue;
// followed by a lowercase letter it does not.
TEST(OptionLabels, MultiSelect) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"multi then single", "这是多选题。\n1. 甲\n2. 乙\n请选一个", false},
      {"single then multi", "选一个也行，其实可多选", true},
      {"no cue", "你选哪个？", false},
      {"multi only", "Select ALL that apply:", true},
      {"letters after multi", "Choose one. 多选 A、C 都行", true},
      {"letters before single", "多选A 也可以，但最后 pick one", false},
      {"small letter is no cue", "多选 a", false},
      {"single cue with a space", "单选 多选：", true},
      {"latest of repeated cues", "可多选 单选题 可多选 二选一", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::allowsMultipleSelection(c.text), c.expected) << c.name;
}

}  // namespace multi_choice_option_labels_test
