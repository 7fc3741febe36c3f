/*
 * Formats a moment as medium-date, short-time text for a locale through ICU, returned as UTF-8.
 */
#include "platform/date_format.h"

#include <memory>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace platform::datefmt {

std::string mediumDateShortTime(double secondsSince1970, std::string_view locale) {
  icu::Locale loc(std::string(locale).c_str());
  std::unique_ptr<icu::DateFormat> fmt(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, loc));
  // A null formatter yields empty text.
  if (!fmt) return {};
  icu::UnicodeString out;
  // UDate counts milliseconds: 1.5 seconds becomes 1500.
  fmt->format(static_cast<UDate>(secondsSince1970 * 1000.0), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

}  // namespace platform::datefmt
