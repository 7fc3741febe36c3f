// The Codex readers skip rows without parsing them; a skipped row must never be one
// whose parsed name would have matched. Names are generated whose letters lower-case to
// the word, and written into rows raw, with JSON's own escapes and with \uXXXX escapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/detection/codex_turn_signals.h"
#include "core/detection/codex_user_input_transcript.h"
#include "core/detection/transcript_rows.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace row_prefilter_test {

using flarepost::CodexTurnSignals;
using flarepost::CodexUserInputTranscript;
namespace rows = flarepost::transcript_rows;
using Json = platform::json::Json;

std::string utf8(char32_t cp) {
  std::string out;
  platform::text::appendUtf8(out, cp);
  return out;
}

std::string u16escape(unsigned v, bool upper) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", v);
  return buf;
}

// A JSON string literal of the code points, each written raw (with the escapes JSON
// requires) or as \uXXXX (surrogate pairs beyond the BMP), as `escapeOdds` decides.
std::string literal(const std::u32string& text, std::mt19937& rng, double escapeOdds) {
  std::bernoulli_distribution escape(escapeOdds), upper(0.5);
  std::string out = "\"";
  for (char32_t cp : text) {
    if (escape(rng)) {
      if (cp >= 0x10000) {
        const unsigned v = static_cast<unsigned>(cp - 0x10000);
        out += u16escape(0xD800 + (v >> 10), upper(rng)) + u16escape(0xDC00 + (v & 0x3FF), upper(rng));
      } else {
        out += u16escape(static_cast<unsigned>(cp), upper(rng));
      }
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '/': out += (upper(rng) ? "\\/" : "/"); break;
      default:
        out += cp < 0x20 ? u16escape(static_cast<unsigned>(cp), upper(rng)) : utf8(cp);
    }
  }
  return out + "\"";
}

// A text whose letters and digits, lower-cased, are `word`: letters in either case (U+0130
// for "i", the Kelvin sign for "k"), with characters that are neither letter nor digit
// between them: controls, punctuation, spaces, a combining mark, symbols beyond the BMP.
std::u32string spelling(std::string_view word, std::mt19937& rng) {
  static const char32_t noise[] = {0x01, 0x1F, '\n', '\t', ' ', '_', '-', '.', '"', '\\', '/', 0x7F,
                                   0x0307, 0x00A0, 0x200B, 0x2028, 0x3002, 0xFF0C, 0x1F600};
  std::uniform_int_distribution<int> gap(0, 3), pick(0, static_cast<int>(std::size(noise)) - 1), form(0, 2);
  std::u32string out;
  for (char letter : word) {
    for (int n = gap(rng) == 0 ? 1 : 0; n > 0; --n) out += noise[pick(rng)];
    const int f = form(rng);
    if (f == 0 && letter == 'i') {
      out += U'\u0130';
    } else if (f == 0 && letter == 'k') {
      out += U'\u212A';
    } else {
      out += static_cast<char32_t>(f == 1 ? letter - 'a' + 'A' : letter);
    }
  }
  return out;
}

TEST(RowPrefilter, EveryRowWhoseTextSpellsTheWordPassesRawAndEscaped) {
  std::mt19937 rng(20261214);
  for (std::string_view word : {"requestuserinput", "kinkstick", "task"}) {
    for (int round = 0; round < 1500; ++round) {
      const std::u32string text = spelling(word, rng);
      std::string text8;
      for (char32_t cp : text) text8 += utf8(cp);
      ASSERT_EQ(platform::text::lowerLettersAndDigits(text8), word) << text8;
      for (double odds : {0.0, 0.3, 1.0}) {
        const std::string raw = R"({"payload":{"type":"function_call","name":)" + literal(text, rng, odds) + "}}";
        auto parsed = platform::json::parse(raw);
        ASSERT_TRUE(parsed) << raw;
        ASSERT_EQ((*parsed)["payload"]["name"], text8) << raw;
        EXPECT_TRUE(rows::mayHoldLooseWord(raw, word)) << raw;
      }
    }
  }
}

TEST(RowPrefilter, CodexReadersFindCallsWhateverTheSpelling) {
  std::mt19937 rng(7);
  const std::string args = R"("arguments":{"questions":[{"question":"q","options":["A"]}]})";
  for (int round = 0; round < 800; ++round) {
    const std::u32string name = spelling("requestuserinput", rng);
    for (double odds : {0.0, 0.3, 1.0}) {
      const std::string row = R"({"payload":{"type":"function_call","call_id":"C","name":)" +
                              literal(name, rng, odds) + "," + args + "}}";
      auto pending = CodexUserInputTranscript::pending(std::vector<std::string>{row});
      ASSERT_TRUE(pending) << row;
      EXPECT_EQ(pending->callId, "C");
      EXPECT_TRUE(CodexTurnSignals::inspect(std::vector<std::string>{row}).looksLikeCodexRollout) << row;
    }
  }
}

TEST(RowPrefilter, StillSkipsRowsThatCannotMatch) {
  const struct {
    const char* raw;
    bool mayHold;
  } cases[] = {
      {R"({"name":"request_user_input"})", true},
      {R"({"name":"request_user\u0001input"})", true},   // a control between letters
      {R"({"name":"request_user\u0130nput"})", true},    // U+0130 escaped
      {"{\"name\":\"request_user\xC4\xB0nput\"}", true},  // U+0130 raw
      {R"({"name":"exec_command"})", false},
      {R"({"name":"request_user_inpu"})", false},
      {R"({"name":"request_user\u0031input"})", false},  // an escaped digit is a digit
      {R"({"name":"request1user_input"})", false},
      {R"({"name":"requestrequest_user_input"})", true},  // a restart inside a near match
  };
  for (const auto& c : cases) EXPECT_EQ(rows::mayHoldLooseWord(c.raw, "requestuserinput"), c.mayHold) << c.raw;
}

}  // namespace row_prefilter_test
