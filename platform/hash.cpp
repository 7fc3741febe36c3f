#include "platform/hash.h"

#include <openssl/evp.h>

namespace platform::hash {

std::uint64_t djb2(std::string_view s) { return djb2(s, 5381); }

std::uint64_t djb2(std::string_view more, std::uint64_t before) {
  std::uint64_t h = before;
  for (unsigned char c : more) h = h * 33 + c;
  return h;
}

std::string djb2Hex(std::string_view s) { return djb2Hex(djb2(s)); }

std::string djb2Hex(std::uint64_t value) {
  std::uint64_t h = value;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[h & 0xf]);
    h >>= 4;
  } while (h != 0);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return toHex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace platform::hash
