#pragma once
// Line-break and horizontal-space helpers on UTF-8 text, without ICU.
// Line breaks: LF, VT, FF, CR, U+0085, U+2028, U+2029.
// Horizontal space: tab and the Unicode space separators (category Zs).
// Invalid UTF-8 bytes are neither and are kept as they are.
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

bool isLineBreakChar(char32_t c);
bool isHorizontalSpace(char32_t c);

// Removes horizontal space (not line breaks) at both ends.
std::string trimHorizontalSpace(std::string_view s);
// Splits at every line-break character (CR LF gives an empty piece between); empty pieces kept.
std::vector<std::string> splitAtLineBreaks(std::string_view s);

}  // namespace platform::text
