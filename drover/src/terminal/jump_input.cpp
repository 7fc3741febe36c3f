/*
 * Parses a focus request from JSON text into a JumpInput. A small hand-written reader accepts
 * either an object keyed by the names in kKeys or an array that gives the same fields by position.
 * Reader walks the text with one cursor, and every error throws a Fault carrying the message and a
 * 1-based column, which parse_jump_input returns as an error value. pid must be a whole number
 * that fits 32 bits; every other known field takes a string, or null to leave it absent. Unknown
 * object keys are checked for JSON syntax and skipped, up to a nesting limit.
 */
#include "drover/src/terminal/jump_input.h"

#include <array>
#include <set>

#include "platform/text.h"

namespace vireo_drover::terminal {

namespace {

// Bounds the recursion depth of skip_value.
constexpr int kMaxDepth = 128;  // this many levels or more are refused

using Field = std::optional<std::string> JumpInput::*;

// Keys in their order, which is also the order of the array form; pid first.
constexpr std::array<std::string_view, 14> kKeys{"pid",           "cwd",           "tty",          "termProgram",
                                                 "termBundleId",  "terminalApp",   "itermSessionId", "kittyWindowId",
                                                 "weztermPane",   "tmuxPane",      "tmuxEnv",      "cmuxSurfaceId",
                                                 "cmuxWorkspaceId", "agentType"};
// kTextFields[k] is the member for kKeys[k + 1]; the two lists must stay in step, because
// read_field indexes one from the other.
constexpr std::array<Field, 13> kTextFields{&JumpInput::cwd,           &JumpInput::tty,
                                            &JumpInput::term_program,  &JumpInput::term_bundle_id,
                                            &JumpInput::terminal_app,  &JumpInput::iterm_session_id,
                                            &JumpInput::kitty_window_id, &JumpInput::wezterm_pane,
                                            &JumpInput::tmux_pane,     &JumpInput::tmux_env,
                                            &JumpInput::cmux_surface_id, &JumpInput::cmux_workspace_id,
                                            &JumpInput::agent_type};

// Thrown by fail and caught only in parse_jump_input.
struct Fault {
  std::string what;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  JumpInput read() {
    JumpInput in;
    ws();
    if (peek() == '{') {
      read_object(in);
    } else if (peek() == '[') {
      read_array(in);
    } else {
      fail("expected an object or an array");
    }
    ws();
    // Anything after the value and its trailing white space is refused, e.g. "{} x".
    if (i_ != s_.size()) fail("trailing characters");
    return in;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // Columns count bytes from 1, so an error at the first byte reports column 1.
    throw Fault{what + " at column " + std::to_string(i_ + 1)};
  }
  // Returns '\0' past the end, which matches no expected character, so end of input fails as a
  // mismatch.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }
  void literal(std::string_view word) {
    // substr clamps at the end, so a truncated literal such as "tru" compares unequal and fails.
    if (s_.substr(i_, word.size()) != word) fail("invalid literal");
    i_ += word.size();
  }

  std::uint32_t hex4() {
    // Checked up front so the loop never reads past the text.
    if (i_ + 4 > s_.size()) fail("invalid escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("unterminated string");
      const char c = s_[i_++];
      if (c == '"') return out;
      // Raw bytes below 0x20 are refused, as JSON requires; bytes from 0x80 up are copied
      // unchanged, without UTF-8 validation.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = i_ < s_.size() ? s_[i_++] : '\0';
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") fail("unpaired surrogate");
            i_ += 2;
            const std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("unpaired surrogate");
          }
          platform::text::appendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  // The number's text, checked against the JSON grammar.
  std::string_view number() {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    auto digits = [&] {
      const std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) fail("invalid number");
    };
    // A leading 0 takes no more digits, so "01" stops after the 0 and leaves the 1 for the caller,
    // which then fails.
    if (peek() == '0') ++i_;
    else digits();
    if (peek() == '.') {
      ++i_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      digits();
    }
    return s_.substr(start, i_ - start);
  }

  void skip_value(int depth) {
    ws();
    const char c = peek();
    if (c == '{' || c == '[') {
      // A container is refused once depth reaches 127, so at most 127 levels nest, counting the
      // request object itself.
      if (depth + 1 >= kMaxDepth) fail("nesting too deep");
      const bool object = c == '{';
      ++i_;
      ws();
      if (peek() == (object ? '}' : ']')) {
        ++i_;
        return;
      }
      for (;;) {
        ws();
        if (object) {
          // Keys of skipped objects are checked only for syntax, not for duplicates.
          string();
          ws();
          expect(':');
        }
        skip_value(depth + 1);
        ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(object ? '}' : ']');
        return;
      }
    }
    if (c == '"') string();
    else if (c == 't') literal("true");
    else if (c == 'f') literal("false");
    else if (c == 'n') literal("null");
    else if (c == '-' || (c >= '0' && c <= '9')) number();
    else fail("expected a value");
  }

  // Consumes null and reports true; anything else is left in place for the caller.
  bool null_next() {
    ws();
    if (peek() != 'n') return false;
    literal("null");
    return true;
  }

  void read_pid(JumpInput& in) {
    ws();
    const char c = peek();
    // A minus sign is let through here so that "-0" is accepted as 0 and other negative numbers
    // get their own message.
    if (c != '-' && (c < '0' || c > '9')) fail("pid must be a non-negative integer");
    std::string_view text = number();
    if (text.find_first_of(".eE") != std::string_view::npos) fail("pid must be a whole number");
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::uint64_t v = 0;
    for (char d : text) {
      v = v * 10 + static_cast<std::uint64_t>(d - '0');
      // Checked after each digit, so v never overflows: e.g. 4294967296 fails at its last digit,
      // and a long run of digits stops as soon as it passes the limit.
      if (v > 0xFFFFFFFFull) fail("pid out of range");
    }
    if (negative && v != 0) fail("pid must not be negative");
    in.pid = static_cast<std::uint32_t>(v);
  }

  void read_field(JumpInput& in, std::size_t index) {
    if (index == 0) {
      read_pid(in);
      return;
    }
    // null keeps the field absent, which make_context treats differently from an empty string.
    if (null_next()) return;
    if (peek() != '"') fail(std::string("\"") + std::string(kKeys[index]) + "\" must be a string");
    // The index is shifted by one because kTextFields starts at cwd while kKeys starts at pid.
    in.*kTextFields[index - 1] = string();
  }

  void read_object(JumpInput& in) {
    expect('{');
    std::set<std::string> seen;
    ws();
    if (peek() == '}') {
      ++i_;
      return;
    }
    for (;;) {
      ws();
      std::string key = string();
      if (!seen.insert(key).second) fail("duplicate key \"" + key + "\"");
      ws();
      expect(':');
      std::size_t index = kKeys.size();
      // Key matching is exact and case-sensitive.
      for (std::size_t k = 0; k < kKeys.size(); ++k)
        if (kKeys[k] == key) index = k;
      // Unknown keys are validated and ignored.
      if (index == kKeys.size()) skip_value(1);
      else read_field(in, index);
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      return;
    }
  }

  void read_array(JumpInput& in) {
    expect('[');
    ws();
    if (peek() == ']') {
      ++i_;
      return;
    }
    // Values map to kKeys by position, so the first must be the pid. A shorter array leaves the
    // rest absent (pid 0), and a 15th value fails.
    for (std::size_t index = 0;; ++index) {
      if (index >= kKeys.size()) fail("too many values");
      read_field(in, index);
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect(']');
      return;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::expected<JumpInput, std::string> parse_jump_input(std::string_view text) {
  try {
    // A Fault becomes the error text; other exceptions, such as an allocation failure, still
    // propagate.
    return Reader(text).read();
  } catch (const Fault& f) {
    return std::unexpected(f.what);
  }
}

}  // namespace vireo_drover::terminal
