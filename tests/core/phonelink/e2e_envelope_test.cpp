/*
 * Checks the phone link's end-to-end envelope: key agreement between fixed P-256 pairs pinned to
 * known answers, sealing and opening with the header fields as authenticated data, the envelope's
 * JSON form, the replay guard and the wrapping of a root key for one device. The fixed keys and
 * known-answer bytes tie this code's output to what the other side computes, so a change to the
 * salt, the authenticated-data layout or the id order fails a comparison. The helpers convert hex,
 * pull the HarrowE2E::Error out of a failed result and build the shared key that the sealing tests
 * use.
 */
#include "core/phonelink/e2e_envelope.h"

#include <gtest/gtest.h>

#include "platform/hash.h"
#include "platform/json_full.h"

namespace e2e_envelope_test {

namespace json = platform::json;
namespace crypto = platform::crypto;
using namespace flarepost;
using crypto::Bytes;
using Err = HarrowE2E::Error;

namespace {

// Reads two hex digits at a time. A trailing odd digit is dropped because the loop needs i + 1
// inside the string, so "abc" gives the single byte 0xab.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string toHex(const Bytes& b) {
  return platform::hash::toHex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fixed P-256 key pair of RFC 5903, section 8.1: the Mac holds the first, the phone the second.
HarrowE2E::PrivateKey macKey() {
  // The shared key and every pinned hex answer below depend on these two private keys.
  return *crypto::P256PrivateKey::fromRaw(hex("c88100a913200d70c22314f7cd8cd52bc93b90ab80a2e1a8fc0b0e7635bb5c4d"));
}
HarrowE2E::PrivateKey phoneKey() {
  return *crypto::P256PrivateKey::fromRaw(hex("c6e830525914564ae1cff4c27a673c0ee50be5e9d306377f0ef29dfead2469cc"));
}

// Returns the HarrowE2E::Error held by a failed result. On success, EXPECT_FALSE has already
// failed the test, and replay is returned only so the caller's comparison has an operand.
template <class T>
Err e2eError(const HarrowE2E::Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return Err::replay;
  EXPECT_TRUE(std::holds_alternative<Err>(r.error()));
  return std::get<Err>(r.error());
}
// True only for the crypto layer's authenticationFailed. A success or a HarrowE2E::Error such as
// wrongKey does not count.
template <class T>
bool authenticationFailed(const HarrowE2E::Result<T>& r) {
  return !r && std::holds_alternative<crypto::Error>(r.error()) &&
         std::get<crypto::Error>(r.error()) == crypto::Error::authenticationFailed;
}

// This is the same call as onMac below: the Mac's private key, the phone's public key and the ids
// in the order mac, then phone. Its bytes are therefore the value pinned there.
Bytes sharedKey() { return *HarrowE2E::deriveKey(macKey(), phoneKey().publicKeyX963(), "mac-1", "phone-1"); }

TEST(E2EEnvelope, AuthenticatedDataIsExact) {
  E2EEnvelope e{.version = 2, .macId = "M", .senderDeviceId = "P", .keyId = "k1", .messageId = "m7", .sequence = 42};
  // The fields are joined by single newlines, with version and sequence written in decimal. That
  // is 1+1+1+2+2+2 characters plus 5 newlines, giving the 14 checked next.
  EXPECT_EQ(e.authenticatedData(), "2\nM\nP\nk1\nm7\n42");
  EXPECT_EQ(e.authenticatedData().size(), 14u);
  // Empty fields keep their separators, and the sequence is written in full decimal, so UINT64_MAX
  // takes 20 digits.
  E2EEnvelope big{.version = 2, .macId = "", .senderDeviceId = "设备", .keyId = "", .messageId = "",
                  .sequence = UINT64_MAX};
  EXPECT_EQ(big.authenticatedData(), "2\n\n设备\n\n\n18446744073709551615");
}

TEST(E2EEnvelope, KeyDerivationKnownAnswerSymmetryAndOrder) {
  // Pins the HKDF salt and info layout: the phone derives the same bytes.
  EXPECT_EQ(HarrowE2E::hkdfSalt.size(), 11u);
  auto onMac = HarrowE2E::deriveKey(macKey(), phoneKey().publicKeyX963(), "mac-1", "phone-1");
  auto onPhone = HarrowE2E::deriveKey(phoneKey(), macKey().publicKeyX963(), "mac-1", "phone-1");
  ASSERT_TRUE(onMac && onPhone);
  EXPECT_EQ(toHex(*onMac), "b99cb11ef3e6f766c2e8bf6f7fc4f593ed8f86b83a11ed6bc32724e0e8f76329");
  EXPECT_EQ(*onMac, *onPhone);
  // Swapping the two ids gives a different key, so both sides must pass the Mac's id first and the
  // device's id second.
  auto swapped = HarrowE2E::deriveKey(macKey(), phoneKey().publicKeyX963(), "phone-1", "mac-1");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(toHex(*swapped), "497511276c9981a1448d5bb2cfe3e0ef280b425453083d854b6844913db4a3e8");

  // Fresh keys agree as well.
  auto a = HarrowE2E::generatePrivateKey(), b = HarrowE2E::generatePrivateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(HarrowE2E::deriveKey(*a, b->publicKeyX963(), "m", "d"), HarrowE2E::deriveKey(*b, a->publicKeyX963(), "m", "d"));

  // An uncompressed X9.63 key is 65 bytes: 0x04, then X and Y of 32 bytes each. Byte 40 lies in Y,
  // so one flipped bit leaves the length right and the key is still refused.
  Bytes bad = phoneKey().publicKeyX963();
  bad[40] ^= 1;
  EXPECT_EQ(e2eError(HarrowE2E::deriveKey(macKey(), bad, "m", "d")), Err::invalidPublicKey);
  EXPECT_EQ(e2eError(HarrowE2E::deriveKey(macKey(), Bytes(33, 2), "m", "d")), Err::invalidPublicKey);
}

TEST(E2EEnvelope, OpensAFrameSealedElsewhere) {
  // Opening these fixed bytes with sharedKey must yield the ping, which pins the nonce, tag and
  // authenticated-data layout both sides use.
  auto envelope = json::decode<E2EEnvelope>(
      R"({"version":2,"macId":"mac-1","senderDeviceId":"phone-1","keyId":"k1","messageId":"m7","sequence":42,)"
      R"("nonce":"AAECAwQFBgcICQoL","ciphertext":"wAzYyOSXCjzs3Co0NG4Doi/Sd5BQckAKvIt/rmW3YA=="})");
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(HarrowE2E::open(*envelope, sharedKey()), bytes(R"({"type":"ping"})"));
}

TEST(E2EEnvelope, SealAndOpenRoundTrips) {
  Bytes key = sharedKey();
  // One mebibyte of i*31+7 taken mod 256 (i = 9 gives 286, stored as 30). The empty and one-byte
  // plaintexts are the edge cases.
  Bytes mega(1 << 20);
  for (std::size_t i = 0; i < mega.size(); ++i) mega[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (const Bytes& plain : {Bytes{}, Bytes{0x5a}, mega}) {
    auto sealed = HarrowE2E::seal(plain, key, "mac-1", "phone-1", "k1", "m1", 1);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->version, 2);
    EXPECT_EQ(sealed->nonce.size(), 12u);
    // Sealing appends a 16-byte tag to a ciphertext as long as the plaintext, so an empty
    // plaintext still gives 16 bytes.
    EXPECT_EQ(sealed->ciphertext.size(), plain.size() + 16);
    auto viaJson = json::decode<E2EEnvelope>(json::encode(*sealed));
    ASSERT_TRUE(viaJson);
    EXPECT_EQ(*viaJson, *sealed);
    EXPECT_EQ(HarrowE2E::open(*viaJson, key), plain);
  }
  // Identical inputs still give different nonces and ciphertexts, so the nonce does not come from
  // the arguments alone.
  auto first = HarrowE2E::seal(bytes("same"), key, "m", "p", "k", "i", 1);
  auto second = HarrowE2E::seal(bytes("same"), key, "m", "p", "k", "i", 1);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
}

TEST(E2EEnvelope, AnyChangedFieldFailsAuthentication) {
  Bytes key = sharedKey();
  auto sealed = *HarrowE2E::seal(bytes("hello phone"), key, "mac-1", "phone-1", "k1", "m7", 42);
  std::vector<std::pair<const char*, void (*)(E2EEnvelope&)>> changes = {
      {"macId", [](E2EEnvelope& e) { e.macId += "x"; }},
      {"senderDeviceId", [](E2EEnvelope& e) { e.senderDeviceId = "phone-2"; }},
      {"keyId", [](E2EEnvelope& e) { e.keyId = "k2"; }},
      {"messageId", [](E2EEnvelope& e) { e.messageId = ""; }},
      {"sequence", [](E2EEnvelope& e) { e.sequence = 43; }},
      {"nonce", [](E2EEnvelope& e) { e.nonce[11] ^= 0x80; }},
      {"ciphertext", [](E2EEnvelope& e) { e.ciphertext[0] ^= 1; }},
      {"tag", [](E2EEnvelope& e) { e.ciphertext.back() ^= 1; }},
      // Moving bytes across the field boundary must not give the same authenticated data.
      {"boundary", [](E2EEnvelope& e) { e.macId = "mac-1\nphone-1"; e.senderDeviceId = ""; }},
  };
  // In the boundary case, the authenticated data goes from 2\nmac-1\nphone-1\nk1… to
  // 2\nmac-1\nphone-1\n\nk1…. The one extra newline keeps the two from matching.
  for (auto& [name, change] : changes) {
    E2EEnvelope e = sealed;
    change(e);
    EXPECT_TRUE(authenticationFailed(HarrowE2E::open(e, key))) << name;
  }
  // A key differing in one bit must fail authentication, not yield other plaintext.
  Bytes otherKey = key;
  otherKey[0] ^= 1;
  EXPECT_TRUE(authenticationFailed(HarrowE2E::open(sealed, otherKey)));
}

TEST(E2EEnvelope, OpenChecksVersionThenLengths) {
  Bytes key = sharedKey();
  auto sealed = *HarrowE2E::seal(bytes("x"), key, "m", "p", "k", "i", 1);
  // Versions below, above, zero and negative all give wrongKey. Only 2 is accepted.
  for (std::int64_t v : {1, 3, 0, -2}) {
    E2EEnvelope e = sealed;
    e.version = v;
    e.nonce.clear();  // the version is checked before anything else
    EXPECT_EQ(e2eError(HarrowE2E::open(e, key)), Err::wrongKey) << v;
  }
  // Only a 12-byte nonce passes. A 15-byte ciphertext, one short of the bare tag, is refused with
  // the same invalidNonce error.
  for (std::size_t n : {0u, 11u, 13u}) {
    E2EEnvelope e = sealed;
    e.nonce.resize(n);
    EXPECT_EQ(e2eError(HarrowE2E::open(e, key)), Err::invalidNonce) << n;
  }
  E2EEnvelope shortCipher = sealed;
  shortCipher.ciphertext.resize(15);
  EXPECT_EQ(e2eError(HarrowE2E::open(shortCipher, key)), Err::invalidNonce);

  // The shortest valid ciphertext is the bare 16-byte tag, and it opens to an empty plaintext.
  auto empty = *HarrowE2E::seal({}, key, "m", "p", "k", "i", 1);
  ASSERT_EQ(empty.ciphertext.size(), 16u);
  EXPECT_EQ(HarrowE2E::open(empty, key), Bytes{});
}

TEST(E2EEnvelope, JsonForm) {
  auto sealed = *HarrowE2E::seal(bytes("hi"), sharedKey(), "mac", "dev", "k", "msg", 7);
  auto j = sealed.toJson();
  // Eight keys: version, the four ids, sequence, nonce and ciphertext, with the byte fields as
  // Base64 strings.
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j["nonce"], crypto::base64Encode(sealed.nonce));
  EXPECT_EQ(j["sequence"], 7u);

  auto without = [&](const char* key) {
    auto copy = j;
    copy.erase(key);
    return copy;
  };
  auto replaced = [&](const char* key, json::Json v) {
    auto copy = j;
    copy[key] = std::move(v);
    return copy;
  };
  // The sequence must be a non-negative integer. Base64 must keep to its alphabet and carry
  // padding, so the 15-character nonce, not a multiple of 4, is refused.
  std::vector<std::pair<std::string, json::Json>> bad = {
      {"no version", without("version")},
      {"no nonce", without("nonce")},
      {"no ciphertext", without("ciphertext")},
      {"no macId", without("macId")},
      {"version as string", replaced("version", "2")},
      {"negative sequence", replaced("sequence", -1)},
      {"sequence with a fraction", replaced("sequence", 1.5)},
      {"nonce not Base64", replaced("nonce", "AAEC*wQF")},
      {"nonce without padding", replaced("nonce", "AAECAwQFBgcICQo")},
      {"nonce as array", replaced("nonce", json::Json::array({0, 1}))},
      {"ciphertext null", replaced("ciphertext", nullptr)},
  };
  for (const auto& [name, value] : bad) EXPECT_FALSE(json::decodeValue<E2EEnvelope>(value)) << name;

  // Unknown keys are ignored, and a sequence of UINT64_MAX decodes without loss.
  auto extra = j;
  extra["hint"] = "ignored";
  EXPECT_EQ(json::decodeValue<E2EEnvelope>(extra), sealed);
  EXPECT_EQ(json::decodeValue<E2EEnvelope>(replaced("sequence", 18446744073709551615ull))->sequence, UINT64_MAX);
}

TEST(E2EEnvelope, GuardedOpenRecordsOnlyAuthenticatedFrames) {
  Bytes key = sharedKey();
  E2EReplayGuard guard(64);
  auto frame = [&](std::uint64_t seq) { return *HarrowE2E::seal(bytes("m"), key, "mac", "dev", "k", "id", seq); };

  // A forged frame with a huge number fails authentication and leaves the window alone.
  E2EEnvelope forged = frame(5);
  // Rewriting the sequence breaks the tag. The frame fails before the guard records anything, so
  // highest stays 0.
  forged.sequence = 1'000'000;
  EXPECT_TRUE(authenticationFailed(HarrowE2E::open(forged, key, guard)));
  EXPECT_EQ(guard.highest(), 0u);

  EXPECT_EQ(HarrowE2E::open(frame(1), key, guard), bytes("m"));
  auto replayed = frame(1);
  // The same sequence opened again is a replay even though seal chose a new nonce.
  EXPECT_EQ(e2eError(HarrowE2E::open(replayed, key, guard)), Err::replay);
  // Jumping to 100 moves the window: 100 - 36 = 64 is refused, while 100 - 37 = 63 is accepted.
  EXPECT_EQ(HarrowE2E::open(frame(100), key, guard), bytes("m"));
  EXPECT_EQ(e2eError(HarrowE2E::open(frame(36), key, guard)), Err::replay);  // out of the window
  EXPECT_EQ(HarrowE2E::open(frame(37), key, guard), bytes("m"));
  EXPECT_EQ(e2eError(HarrowE2E::open(frame(0), key, guard)), Err::replay);

  // A bad version never reaches the guard either.
  E2EEnvelope old = frame(200);
  // The version check comes before the guard, so highest stays 100 although this frame carried
  // 200.
  old.version = 1;
  EXPECT_EQ(e2eError(HarrowE2E::open(old, key, guard)), Err::wrongKey);
  EXPECT_EQ(guard.highest(), 100u);
}

TEST(E2EEnvelope, RootKeyWrapping) {
  Bytes root = *crypto::randomBytes(32);
  auto receiver = *HarrowE2E::generatePrivateKey();
  auto wrapped = HarrowE2E::wrapRoot(root, receiver.publicKeyX963(), "user-1", "phone-1");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->ephemeralPub.size(), 65u);
  EXPECT_EQ(wrapped->nonce.size(), 12u);
  // 48 bytes are the 32-byte root plus the 16-byte tag, and ephemeralPub is an uncompressed
  // 65-byte key.
  EXPECT_EQ(wrapped->ciphertext.size(), 48u);
  auto unwrap = [&](std::string_view user, std::string_view device, const HarrowE2E::PrivateKey& key) {
    return HarrowE2E::unwrapRoot(wrapped->ephemeralPub, wrapped->nonce, wrapped->ciphertext, key, user, device);
  };
  EXPECT_EQ(unwrap("user-1", "phone-1", receiver), root);
  // A different user id, device id or private key each fails authentication, so both ids are bound
  // into the wrap.
  EXPECT_TRUE(authenticationFailed(unwrap("user-2", "phone-1", receiver)));
  EXPECT_TRUE(authenticationFailed(unwrap("user-1", "phone-2", receiver)));
  EXPECT_TRUE(authenticationFailed(unwrap("user-1", "phone-1", *HarrowE2E::generatePrivateKey())));

  // Each wrap makes a fresh ephemeral key, even for the same root and receiver.
  auto again = HarrowE2E::wrapRoot(root, receiver.publicKeyX963(), "user-1", "phone-1");
  EXPECT_NE(again->ephemeralPub, wrapped->ephemeralPub);

  // 65 bytes of 0x04 have the right length and prefix, yet both sides refuse them as a public key.
  EXPECT_EQ(e2eError(HarrowE2E::wrapRoot(root, Bytes(65, 4), "u", "d")), Err::invalidPublicKey);
  EXPECT_EQ(e2eError(HarrowE2E::unwrapRoot(Bytes(65, 4), wrapped->nonce, wrapped->ciphertext, receiver, "u", "d")),
            Err::invalidPublicKey);
  EXPECT_EQ(e2eError(HarrowE2E::unwrapRoot(wrapped->ephemeralPub, Bytes(11), wrapped->ciphertext, receiver, "user-1",
                                           "phone-1")),
            Err::invalidNonce);
  // A 15-byte ciphertext is shorter than the 16-byte tag and gives invalidNonce, as in open.
  EXPECT_EQ(e2eError(HarrowE2E::unwrapRoot(wrapped->ephemeralPub, wrapped->nonce, Bytes(15), receiver, "user-1",
                                           "phone-1")),
            Err::invalidNonce);
}

TEST(E2EEnvelope, UnwrapsARootKeyWrappedElsewhere) {
  // Wrapped by the phone's fixed key as the ephemeral key, for the Mac's key.
  Bytes root(32);
  for (int i = 0; i < 32; ++i) root[i] = static_cast<std::uint8_t>(i);
  // Unwrapping these fixed bytes with the Mac's key, user-1 and phone-1 must give the root bytes 0
  // to 31. This pins the wrap layout shared with the other side.
  auto got = HarrowE2E::unwrapRoot(
      phoneKey().publicKeyX963(), hex("0c0d0e0f1011121314151617"),
      hex("a8c70e5971608ce2355ca4e2baa20d0c4e163454aa6b87fc219121d714d29a7cd02a4a789e5f34fbdccda8bce9100885"), macKey(),
      "user-1", "phone-1");
  EXPECT_EQ(got, root);
}

}  // namespace

}  // namespace e2e_envelope_test
