/*
 * Computes djb2 keys, carried on over several pieces and written as hexadecimal, and SHA-256
 * digests through OpenSSL's EVP interface with a per-thread context, with byte-to-hex conversion
 * for both.
 */
#include "platform/hash.h"

#include <memory>

#include <openssl/evp.h>

namespace platform::hash {

std::uint64_t djb2(std::string_view s) { return djb2(s, 5381); }

std::uint64_t djb2(std::string_view more, std::uint64_t before) {
  std::uint64_t h = before;
  // Unsigned arithmetic wraps modulo 2^64: "a" gives 5381 * 33 + 97 = 177670.
  for (unsigned char c : more) h = h * 33 + c;
  return h;
}

std::string djb2Hex(std::string_view s) { return djb2Hex(djb2(s)); }

std::string djb2Hex(std::uint64_t value) {
  std::uint64_t h = value;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The do-while writes at least one digit, so 0 gives "0" and 255 gives "ff".
  do {
    out.insert(out.begin(), kDigits[h & 0xf]);
    h >>= 4;
  } while (h != 0);
  return out;
}

namespace {

// Fetched once and hashed with a context kept per thread: the implicit fetch and the new
// context of a one-shot digest cost more than hashing a short text.
const EVP_MD* sha256Digest() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    // If the fetch fails, the built-in SHA-256 method is used instead.
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::initializer_list<std::string_view> pieces) {
  // One context per thread: calls on different threads never share it, and each call resets it
  // with DigestInit.
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), sha256Digest(), nullptr) == 1;
  for (auto piece : pieces) ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  if (ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1) return out;
  // If the reused context fails at any step, the pieces are joined and hashed in one shot, which
  // gives the same digest.
  std::string whole;
  for (auto piece : pieces) whole += piece;
  EVP_Digest(whole.data(), whole.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) { return sha256({data}); }

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xAB gives "ab".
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
