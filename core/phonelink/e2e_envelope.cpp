/*
 * Converts envelopes to and from JSON and does the cryptography of the phone link. agreeAndExpand
 * (ECDH then HKDF) is shared by deriveKey, wrapRoot and unwrapRoot. seal and open use AES-GCM with
 * the envelope's header fields as associated data. Failures come back as HarrowE2E::Failure,
 * holding either this layer's Error or the crypto layer's error.
 */
#include "core/phonelink/e2e_envelope.h"
#include "platform/json_full.h"

#include <algorithm>

namespace flarepost {

namespace json = platform::json;
namespace crypto = platform::crypto;

namespace {

// Decodes a Base64 text field and reports non-Base64 text through json::fail under that key.
crypto::Bytes base64Field(const json::Json& j, const char* key) {
  auto decoded = crypto::base64Decode(json::req<std::string>(j, key));
  if (!decoded) json::fail(key, "expected Base64 data");
  return std::move(*decoded);
}

// Wrap either kind of error into the Failure variant so callers can return both the same way.
std::unexpected<HarrowE2E::Failure> fail(HarrowE2E::Error e) { return std::unexpected(HarrowE2E::Failure(e)); }
std::unexpected<HarrowE2E::Failure> fail(crypto::Error e) { return std::unexpected(HarrowE2E::Failure(e)); }

// Example: "m1" and "d9" give "m1\nd9", the HKDF info.
std::string joinedInfo(std::string_view first, std::string_view second) {
  std::string info;
  info.reserve(first.size() + 1 + second.size());
  info.append(first).push_back('\n');
  info.append(second);
  return info;
}

HarrowE2E::Result<crypto::Bytes> agreeAndExpand(const crypto::P256PrivateKey& own, crypto::ByteView peer,
                                                std::string_view first, std::string_view second) {
  auto secret = crypto::ecdhP256(own, peer);
  if (!secret) {
    // Only invalidKey is renamed, to invalidPublicKey; every other ECDH error passes through as it
    // came.
    if (secret.error() == crypto::Error::invalidKey) return fail(HarrowE2E::Error::invalidPublicKey);
    return fail(secret.error());
  }
  auto key = crypto::hkdfSha256(*secret, crypto::bytesOf(HarrowE2E::hkdfSalt),
                                crypto::bytesOf(joinedInfo(first, second)), 32);
  // The shared secret is zeroed before the HKDF result is checked, so it is also wiped when HKDF
  // failed.
  std::fill(secret->begin(), secret->end(), 0);
  if (!key) return fail(key.error());
  return std::move(*key);
}

}  // namespace

// --- E2EEnvelope ---

std::string E2EEnvelope::authenticatedData() const {
  // Example: version 2, ids "m", "d", "k", "x" and sequence 7 give "2\nm\nd\nk\nx\n7". Changing
  // any of these fields makes open fail authentication.
  std::string out = std::to_string(version);
  for (const std::string* part : {&macId, &senderDeviceId, &keyId, &messageId}) {
    out.push_back('\n');
    out.append(*part);
  }
  out.push_back('\n');
  out.append(std::to_string(sequence));
  return out;
}

E2EEnvelope E2EEnvelope::fromJson(const json::Json& j) {
  E2EEnvelope e;
  e.version = json::req<std::int64_t>(j, "version");
  e.macId = json::req<std::string>(j, "macId");
  e.senderDeviceId = json::req<std::string>(j, "senderDeviceId");
  e.keyId = json::req<std::string>(j, "keyId");
  e.messageId = json::req<std::string>(j, "messageId");
  // Nonce and ciphertext lengths are not checked here; open checks them before decrypting.
  e.sequence = json::req<std::uint64_t>(j, "sequence");
  e.nonce = base64Field(j, "nonce");
  e.ciphertext = base64Field(j, "ciphertext");
  return e;
}

json::Json E2EEnvelope::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "version", version);
  json::put(j, "macId", macId);
  json::put(j, "senderDeviceId", senderDeviceId);
  json::put(j, "keyId", keyId);
  json::put(j, "messageId", messageId);
  json::put(j, "sequence", sequence);
  json::put(j, "nonce", crypto::base64Encode(nonce));
  json::put(j, "ciphertext", crypto::base64Encode(ciphertext));
  return j;
}

// --- HarrowE2E ---

HarrowE2E::Result<HarrowE2E::PrivateKey> HarrowE2E::generatePrivateKey() {
  auto key = PrivateKey::generateCompact();
  if (!key) return fail(key.error());
  return std::move(*key);
}

HarrowE2E::Result<HarrowE2E::Bytes> HarrowE2E::deriveKey(const PrivateKey& privateKey, ByteView peerPublicKeyData,
                                                          std::string_view macId, std::string_view deviceId) {
  return agreeAndExpand(privateKey, peerPublicKeyData, macId, deviceId);
}

HarrowE2E::Result<E2EEnvelope> HarrowE2E::seal(ByteView plaintext, ByteView key, std::string_view macId,
                                               std::string_view senderDeviceId, std::string_view keyId,
                                               std::string_view messageId, std::uint64_t sequence) {
  // A fresh random nonce for every seal, so the same key is not used with the same nonce twice.
  auto nonce = crypto::randomBytes(crypto::kGcmNonceSize);
  if (!nonce) return fail(nonce.error());
  // The envelope is built before sealing so that authenticatedData() can be taken from the same
  // fields that get sent.
  E2EEnvelope envelope{
      .version = version,
      .macId = std::string(macId),
      .senderDeviceId = std::string(senderDeviceId),
      .keyId = std::string(keyId),
      .messageId = std::string(messageId),
      .sequence = sequence,
      .nonce = std::move(*nonce),
      .ciphertext = {},
  };
  auto sealed = crypto::aesGcmSeal(key, envelope.nonce, plaintext, crypto::bytesOf(envelope.authenticatedData()));
  if (!sealed) return fail(sealed.error());
  envelope.ciphertext = std::move(*sealed);
  return envelope;
}

HarrowE2E::Result<HarrowE2E::Bytes> HarrowE2E::open(const E2EEnvelope& envelope, ByteView key) {
  // Any other version is reported as wrongKey.
  if (envelope.version != version) return fail(Error::wrongKey);
  if (envelope.nonce.size() != crypto::kGcmNonceSize) return fail(Error::invalidNonce);
  // A ciphertext too short to hold its tag is also reported as invalidNonce.
  if (envelope.ciphertext.size() < crypto::kGcmTagSize) return fail(Error::invalidNonce);
  auto plain = crypto::aesGcmOpen(key, envelope.nonce, envelope.ciphertext,
                                  crypto::bytesOf(envelope.authenticatedData()));
  // Authentication failures come back as the crypto layer's error, not as one of this layer's
  // cases.
  if (!plain) return fail(plain.error());
  return std::move(*plain);
}

HarrowE2E::Result<HarrowE2E::Bytes> HarrowE2E::open(const E2EEnvelope& envelope, ByteView key,
                                                     E2EReplayGuard& guard) {
  // A frame that fails to decrypt returns here before the guard sees it.
  auto plain = open(envelope, key);
  if (!plain) return plain;
  // Only an authenticated sequence number may move the window.
  if (!guard.accept(envelope.sequence)) return fail(Error::replay);
  return plain;
}

HarrowE2E::Result<HarrowE2E::WrappedRoot> HarrowE2E::wrapRoot(ByteView rootKey, ByteView peerPublicKey,
                                                               std::string_view userId, std::string_view deviceId) {
  // A new ephemeral key for each wrap gives a new wrapping key each time. The HKDF info is userId
  // and deviceId rather than macId and deviceId.
  auto ephemeral = PrivateKey::generateCompact();
  if (!ephemeral) return fail(ephemeral.error());
  auto wrappingKey = agreeAndExpand(*ephemeral, peerPublicKey, userId, deviceId);
  // The error is already a Failure, so it is passed on directly.
  if (!wrappingKey) return std::unexpected(wrappingKey.error());
  auto nonce = crypto::randomBytes(crypto::kGcmNonceSize);
  if (!nonce) return fail(nonce.error());
  // No associated data: only the wrapping key and nonce tie this ciphertext to the recipient.
  auto sealed = crypto::aesGcmSeal(*wrappingKey, *nonce, rootKey, {});
  if (!sealed) return fail(sealed.error());
  return WrappedRoot{ephemeral->publicKeyX963(), std::move(*nonce), std::move(*sealed)};
}

HarrowE2E::Result<HarrowE2E::Bytes> HarrowE2E::unwrapRoot(ByteView ephemeralPub, ByteView nonce,
                                                           ByteView ciphertext, const PrivateKey& myPrivateKey,
                                                           std::string_view userId, std::string_view deviceId) {
  // Key agreement runs before the length checks, so a bad ephemeral key is reported before a bad
  // nonce.
  auto wrappingKey = agreeAndExpand(myPrivateKey, ephemeralPub, userId, deviceId);
  if (!wrappingKey) return std::unexpected(wrappingKey.error());
  if (nonce.size() != crypto::kGcmNonceSize || ciphertext.size() < crypto::kGcmTagSize)
    return fail(Error::invalidNonce);
  auto plain = crypto::aesGcmOpen(*wrappingKey, nonce, ciphertext, {});
  if (!plain) return fail(plain.error());
  return std::move(*plain);
}

}  // namespace flarepost
