#pragma once
// Small cryptographic building blocks over OpenSSL libcrypto: P-256 key
// agreement, HKDF-SHA256, AES-256-GCM, standard Base64 and secure random bytes.
// Nothing here throws; failures come back as Error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Error {
  invalidKey,            // a key or point that the library will not accept
  authenticationFailed,  // AES-GCM tag did not verify
  failure,               // any other library failure
};
std::string_view toString(Error e);

// Cryptographically secure random bytes.
std::expected<Bytes, Error> randomBytes(std::size_t count);

// Equality of two secrets in time that depends only on the length: texts of
// different lengths are unequal at once, equal lengths are compared in full.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(ByteView data);
// Strict: the length must be a multiple of four, padding only at the end, no
// white space and no other characters; nullopt otherwise.
std::optional<Bytes> base64Decode(std::string_view text);
// Strict URL-safe Base64 without padding ("-" and "_"; "=" is refused, as are a length
// that leaves one spare character and non-zero trailing bits). The failure text names
// the offset, never the input's characters, since tokens pass through here.
std::expected<Bytes, std::string> base64UrlDecode(std::string_view text);

// HKDF with SHA-256 (RFC 5869), extract and expand.
std::expected<Bytes, Error> hkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length);

// A P-256 private key. Copies share the same immutable key.
class P256PrivateKey {
 public:
  // A fresh random key whose public point has the compact form (its y is the
  // smaller of y and p - y), so that the x coordinate alone identifies it.
  static std::expected<P256PrivateKey, Error> generateCompact();
  // From the 32-byte big-endian scalar.
  static std::expected<P256PrivateKey, Error> fromRaw(ByteView scalar);

  // The 32-byte big-endian scalar.
  Bytes rawRepresentation() const;
  // The public key as an uncompressed ANSI X9.63 point (0x04 || x || y, 65 bytes).
  Bytes publicKeyX963() const;

  ~P256PrivateKey();
  P256PrivateKey(const P256PrivateKey&);
  P256PrivateKey& operator=(const P256PrivateKey&);
  P256PrivateKey(P256PrivateKey&&) noexcept;
  P256PrivateKey& operator=(P256PrivateKey&&) noexcept;

  struct Impl;

 private:
  explicit P256PrivateKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  friend std::expected<Bytes, Error> ecdhP256(const P256PrivateKey&, ByteView);
};

// True when the bytes are a valid uncompressed X9.63 P-256 point on the curve.
bool isValidP256PublicKey(ByteView x963);
// ECDH shared secret (the 32-byte x coordinate). invalidKey for a bad peer point.
std::expected<Bytes, Error> ecdhP256(const P256PrivateKey& own, ByteView peerX963);

// AES-256-GCM with a 12-byte nonce. Seal returns ciphertext || 16-byte tag.
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
std::expected<Bytes, Error> aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// Takes ciphertext || tag; authenticationFailed when the tag does not verify.
std::expected<Bytes, Error> aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// Byte views over text.
inline ByteView bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace platform::crypto
