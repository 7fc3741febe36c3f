#include "platform/title_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace platform::text {

std::string capitalizeWords(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // A null break iterator makes ICU use its word break iterator for the locale.
  u.toTitle(nullptr, icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace platform::text
