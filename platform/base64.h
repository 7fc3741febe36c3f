#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).
#include <string>
#include <string_view>

namespace platform::base64 {

std::string encode(std::string_view bytes);

}  // namespace platform::base64
