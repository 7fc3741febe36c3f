/*
 * Checks the crypto layer against fixed known answers and against damaged or malformed input:
 * base64, HKDF-SHA256, AES-GCM sealing and opening, P-256 keys with ECDH, and the random source.
 * The hex, toHex and bytes helpers turn literal text into Bytes and back, so every expectation can
 * be written as a string. For refused input, most checks look at which Error comes back, not only
 * that the call failed.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "platform/hash.h"

namespace crypto_test {

namespace crypto = platform::crypto;
using crypto::Bytes;

namespace {

// Reads two hex digits at a time, so "0b0c" becomes {0x0b, 0x0c}; an odd trailing digit is
// dropped, and a non-hex pair makes stoi throw.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Views the bytes as chars so the string hash helper can print them as hex.
std::string toHex(const Bytes& b) {
  return platform::hash::toHex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// Copies the characters of the text and adds no terminator, so it matches what bytesOf yields for
// the same text.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, Rfc4648Vectors) {
  // The inputs grow by one byte at a time, so padding runs through two '=', one '=', then none, as
  // the length mod 3 goes 1, 2, 0.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(crypto::base64Encode(crypto::bytesOf(plain)), encoded);
    auto back = crypto::base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, bytes(plain));
  }
  // All 256 byte values round trip, which reaches every character of the alphabet and every byte
  // with its high bit set.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(crypto::base64Decode(crypto::base64Encode(all)), all);
}

TEST(Base64, RejectsMalformedText) {
  // Refused forms: missing or surplus padding, leading or trailing whitespace, '=' inside the
  // data, text after padding, the URL-safe alphabet, a stray symbol, and "Zh=="/"Zm9=", whose last
  // character sets bits that the padding throws away.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=",
                               "Zm9v-_==", "Zm9*"}) {
    EXPECT_FALSE(crypto::base64Decode(bad)) << bad;
  }
}

TEST(Hkdf, Rfc5869FirstCase) {
  // The last argument is the output length; 42 is not a multiple of the 32-byte SHA-256 block, so
  // a partial final block gets cut off.
  auto okm = crypto::hkdfSha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                                hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(toHex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(AesGcm, KnownAnswerWithAadAndEmpty) {
  Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes nonce = hex("cafebabefacedbaddecaf888");
  Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes plain = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  auto sealed = crypto::aesGcmSeal(key, nonce, plain, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(toHex(*sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
            "ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  EXPECT_EQ(crypto::aesGcmOpen(key, nonce, *sealed, aad), plain);

  // With empty plaintext and empty AAD the sealed output is only the 16-byte tag, which shows that
  // seal appends its tag after the ciphertext.
  auto empty = crypto::aesGcmSeal(Bytes(32), Bytes(12), {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(toHex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(crypto::aesGcmOpen(Bytes(32), Bytes(12), *empty, {}), Bytes{});
}

TEST(AesGcm, AnyChangeFailsAuthentication) {
  Bytes key(32, 7), nonce(12, 1), aad = bytes("header");
  auto sealed = crypto::aesGcmSeal(key, nonce, bytes("hello"), aad);
  ASSERT_TRUE(sealed);
  // Flipping one bit in each byte in turn covers both the ciphertext and the tag; every change
  // must fail as authenticationFailed, not as some other error.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes changed = *sealed;
    changed[i] ^= 0x01;
    EXPECT_EQ(crypto::aesGcmOpen(key, nonce, changed, aad).error(), crypto::Error::authenticationFailed) << i;
  }
  EXPECT_EQ(crypto::aesGcmOpen(key, nonce, *sealed, bytes("headex")).error(), crypto::Error::authenticationFailed);
  EXPECT_EQ(crypto::aesGcmOpen(key, Bytes(12, 2), *sealed, aad).error(), crypto::Error::authenticationFailed);
  EXPECT_EQ(crypto::aesGcmOpen(Bytes(32, 8), nonce, *sealed, aad).error(), crypto::Error::authenticationFailed);
  // A 16-byte key is refused as invalidKey before any sealing takes place.
  EXPECT_EQ(crypto::aesGcmSeal(Bytes(16), nonce, {}, {}).error(), crypto::Error::invalidKey);
  // Fifteen bytes is shorter than the tag alone, so the open must fail; the kind of error is not
  // checked here.
  EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, Bytes(15), aad));
}

TEST(P256, Rfc5903SharedSecret) {
  auto i = crypto::P256PrivateKey::fromRaw(hex("c88100a913200d70c22314f7cd8cd52bc93b90ab80a2e1a8fc0b0e7635bb5c4d"));
  auto r = crypto::P256PrivateKey::fromRaw(hex("c6e830525914564ae1cff4c27a673c0ee50be5e9d306377f0ef29dfead2469cc"));
  ASSERT_TRUE(i && r);
  EXPECT_EQ(toHex(i->publicKeyX963()),
            "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab1f45b33acc"
            "f5f58389e0577b8990bb3");
  EXPECT_EQ(toHex(i->rawRepresentation()), "c88100a913200d70c22314f7cd8cd52bc93b90ab80a2e1a8fc0b0e7635bb5c4d");
  // Each side combines its own private key with the other side's public key, and both must arrive
  // at the same secret.
  auto a = crypto::ecdhP256(*i, r->publicKeyX963());
  auto b = crypto::ecdhP256(*r, i->publicKeyX963());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(toHex(*a), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
  EXPECT_EQ(*a, *b);
}

TEST(P256, RejectsBadKeys) {
  auto own = crypto::P256PrivateKey::generateCompact();
  ASSERT_TRUE(own);
  Bytes pub = own->publicKeyX963();
  // The uncompressed X9.63 form is a prefix byte followed by a 32-byte X and a 32-byte Y, 65 bytes
  // in all.
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_TRUE(crypto::isValidP256PublicKey(pub));

  Bytes offCurve = pub;
  // Changing the last byte of Y moves the point off the curve while its length and prefix stay
  // valid.
  offCurve[64] ^= 0x01;
  // A 33-byte compressed key is refused even though it names a valid point, so only the 65-byte
  // form is accepted.
  Bytes compressed(pub.begin(), pub.begin() + 33);
  compressed[0] = 0x02;
  Bytes wrongPrefix = pub;
  wrongPrefix[0] = 0x05;
  for (const Bytes& bad : {offCurve, compressed, wrongPrefix, Bytes(65), Bytes{}, Bytes(pub.begin(), pub.end() - 1)}) {
    EXPECT_FALSE(crypto::isValidP256PublicKey(bad));
    EXPECT_EQ(crypto::ecdhP256(*own, bad).error(), crypto::Error::invalidKey);
  }
  EXPECT_EQ(crypto::P256PrivateKey::fromRaw(Bytes(32)).error(), crypto::Error::invalidKey);
  // Thirty-one bytes is refused on length alone.
  EXPECT_EQ(crypto::P256PrivateKey::fromRaw(Bytes(31, 1)).error(), crypto::Error::invalidKey);
  // The group order itself is out of range.
  EXPECT_EQ(crypto::P256PrivateKey::fromRaw(hex("fff946e849d7b07fff0d1b54ae134330890625699d7d7f707184a1fde79dedb5")).error(),
            crypto::Error::invalidKey);
}

TEST(P256, GeneratedKeysAreCompactAndRoundTrip) {
  // p of P-256; compact means y <= p - y, i.e. y <= (p - 1) / 2.
  const Bytes halfP = hex("7fffffff800000008000000000000000000000007fffffffffffffffffffffff");
  for (int n = 0; n < 16; ++n) {
    auto key = crypto::P256PrivateKey::generateCompact();
    ASSERT_TRUE(key);
    Bytes pub = key->publicKeyX963();
    // Y is bytes 33 through 64; comparing equal-length big-endian byte vectors in lexicographic
    // order is the same as comparing them as numbers.
    Bytes y(pub.begin() + 33, pub.end());
    EXPECT_LE(y, halfP);
    // Reloading the raw scalar must rebuild exactly the same public key.
    auto again = crypto::P256PrivateKey::fromRaw(key->rawRepresentation());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKeyX963(), pub);
  }
}

TEST(Random, FreshBytesOfTheAskedLength) {
  auto a = crypto::randomBytes(32), b = crypto::randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with a chance of 2^-256, so equality here means the source
  // is not fresh.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(crypto::randomBytes(0)->size(), 0u);
  // Past the system source's 256 bytes a call, every stretch is filled, the last one too.
  for (std::size_t n : {255u, 256u, 257u, 1000u}) {
    auto big = crypto::randomBytes(n);
    ASSERT_TRUE(big) << n;
    ASSERT_EQ(big->size(), n);
    const crypto::Bytes tail(big->end() - 16, big->end());
    // Sixteen zero bytes from a working source has a chance of 2^-128, so zeros point to an
    // unfilled stretch.
    EXPECT_NE(tail, crypto::Bytes(16, 0)) << n;
  }
}

}  // namespace

}  // namespace crypto_test
