#pragma once
// End-to-end layer of the phone link: a sealed frame (version 2) that the relay
// cannot read, pairwise key derivation (P-256 ECDH + HKDF-SHA256), AES-256-GCM
// sealing, and wrapping of a root key for another device.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/phonelink/e2e_replay_guard.h"
#include "platform/crypto.h"
#include "platform/json.h"

namespace flarepost {

struct E2EEnvelope {
  std::int64_t version = 2;
  std::string macId{};
  std::string senderDeviceId{};
  std::string keyId{};
  std::string messageId{};
  std::uint64_t sequence = 0;
  platform::crypto::Bytes nonce{};       // 12 bytes; Base64 in JSON
  platform::crypto::Bytes ciphertext{};  // ciphertext || 16-byte tag; Base64 in JSON

  // version, macId, senderDeviceId, keyId, messageId and sequence joined by
  // line feeds (decimal numbers, no final line feed): what the tag also covers.
  std::string authenticatedData() const;

  bool operator==(const E2EEnvelope&) const = default;
  static E2EEnvelope fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct HarrowE2E {
  enum class Error {
    invalidPublicKey,  // not a valid X9.63 P-256 point
    invalidNonce,      // nonce not 12 bytes, or ciphertext shorter than its tag
    replay,            // the replay guard refused an authenticated frame
    wrongKey,          // envelope version other than 2
  };
  // Our own cases, or the crypto layer's failure as it came (authentication included).
  using Failure = std::variant<Error, platform::crypto::Error>;
  template <class T>
  using Result = std::expected<T, Failure>;
  using Bytes = platform::crypto::Bytes;
  using ByteView = platform::crypto::ByteView;
  using PrivateKey = platform::crypto::P256PrivateKey;

  static constexpr std::int64_t version = 2;
  // HKDF salt; the phone uses the same 11 bytes.
  static constexpr std::string_view hkdfSalt = "vireo-e2e-2";

  struct WrappedRoot {
    Bytes ephemeralPub{};  // X9.63, 65 bytes
    Bytes nonce{};         // 12 bytes
    Bytes ciphertext{};    // root key length + 16 bytes
    bool operator==(const WrappedRoot&) const = default;
  };

  // A fresh key-agreement key whose public key has a compact representation.
  static Result<PrivateKey> generatePrivateKey();
  // The pairwise 32-byte key: HKDF over ECDH with info macId "\n" deviceId.
  static Result<Bytes> deriveKey(const PrivateKey& privateKey, ByteView peerPublicKeyData, std::string_view macId,
                                 std::string_view deviceId);
  static Result<E2EEnvelope> seal(ByteView plaintext, ByteView key, std::string_view macId,
                                  std::string_view senderDeviceId, std::string_view keyId, std::string_view messageId,
                                  std::uint64_t sequence);
  // Decrypts one envelope; checks no sequence number.
  static Result<Bytes> open(const E2EEnvelope& envelope, ByteView key);
  // Decrypts, and only then offers the sequence number to the guard: a frame
  // that fails authentication never moves the window. replay when refused.
  static Result<Bytes> open(const E2EEnvelope& envelope, ByteView key, E2EReplayGuard& guard);
  static Result<WrappedRoot> wrapRoot(ByteView rootKey, ByteView peerPublicKey, std::string_view userId,
                                      std::string_view deviceId);
  static Result<Bytes> unwrapRoot(ByteView ephemeralPub, ByteView nonce, ByteView ciphertext,
                                  const PrivateKey& myPrivateKey, std::string_view userId, std::string_view deviceId);
};

}  // namespace flarepost
