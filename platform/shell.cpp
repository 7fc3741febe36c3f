/*
 * Quotes one word for a POSIX shell, leaving it bare when every byte is plain.
 */
#include "platform/shell.h"

namespace platform::shell {

namespace {
bool isPlain(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '.': case '/': case ':': case '@': case '%': case '+': case '=': case ',': case '-':
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string quote(std::string_view word) {
  // The empty word starts as not plain, so it comes out as '' rather than vanishing from the
  // command line.
  bool plain = !word.empty();
  for (char c : word) {
    if (!isPlain(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quoted run, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace platform::shell
