/*
 * Encodes bytes as standard padded Base64 through OpenSSL's EVP_EncodeBlock.
 */
#include "platform/base64.h"

#include <openssl/evp.h>

namespace platform::base64 {

std::string encode(std::string_view bytes) {
  // Four characters for each started group of three bytes; for example, 5 bytes give 4 * ((5 + 2)
  // / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // A negative count from OpenSSL leaves an empty string.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace platform::base64
