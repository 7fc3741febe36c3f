/*
 * Builds a random version 4 UUID from 16 bytes of the secure random source, written as upper-case
 * hex digits.
 */
#include "platform/random.h"

#include "platform/crypto.h"

namespace platform::random {

std::expected<std::string, std::string> uuid() {
  auto bytes = crypto::randomBytes(16);
  if (!bytes || bytes->size() != 16) return std::unexpected(std::string("secure random source failed"));
  auto& b = *bytes;
  // Forces the version digit to 4 and the top two bits of byte 8 to binary 10, the marks of a
  // random UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits plus 4 dashes
    // make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0xf]);
  }
  return out;
}

}  // namespace platform::random
