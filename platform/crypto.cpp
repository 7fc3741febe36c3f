/*
 * Wraps OpenSSL and the system's entropy for the program's cryptography: random bytes,
 * constant-time comparison, Base64 and base64url, HKDF-SHA256, P-256 keys with ECDH, AES-256-GCM
 * sealing and opening, and AES-256-CBC decryption. OpenSSL objects are held in unique_ptr aliases
 * whose deleters free them, so an early return releases what was made. P256PrivateKey keeps its
 * EVP key in a shared Impl; keyFromParts builds EVP keys from an X9.63 point and an optional
 * scalar, and peerKey adds a public-key check before ECDH uses one.
 */
#include "platform/crypto.h"

#include <algorithm>
#include <array>
#include <climits>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <sys/random.h>

namespace platform::crypto {

namespace {

// Deleters for the unique_ptr aliases below, each calling the matching OpenSSL free function.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
// BN_clear_free wipes the number before freeing it, which matters for BIGNUMs that hold a private
// scalar.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// The group name handed to OpenSSL when a key is built from parts; p256Group names the same curve
// by NID.
constexpr char kCurveName[] = "prime256v1";
constexpr std::size_t kScalarSize = 32;
// An uncompressed X9.63 point: one prefix byte, then x and y of 32 bytes each, 1 + 32 + 32 = 65.
constexpr std::size_t kX963Size = 65;

// Null when OpenSSL cannot make the group; each caller checks it.
Group p256Group() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// An EVP key from the parts given; pub is an X9.63 point, priv may be null.
Pkey keyFromParts(ByteView pub, const BIGNUM* priv) {
  // A context for importing an EC key from parameters; if it cannot be made or initialised, the
  // result is null.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  std::array<unsigned char, kScalarSize> privBytes{};
  // Four slots: group name, public point, optional private scalar and the end marker.
  std::array<OSSL_PARAM, 4> params{};
  std::size_t n = 0;
  // A size of 0 lets OpenSSL take the string's length from its terminator.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurveName), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                  const_cast<std::uint8_t*>(pub.data()), pub.size());
  if (priv) {
    // OSSL_PARAM integers are native-endian byte strings.
    if (BN_bn2nativepad(priv, privBytes.data(), static_cast<int>(privBytes.size())) < 0) return nullptr;
    // privBytes holds the scalar padded to 32 bytes, and the parameter points into it until the
    // import is done.
    params[n++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, privBytes.data(), privBytes.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  EVP_PKEY* out = nullptr;
  // A full key pair is imported when a scalar was given, only the public part otherwise.
  int rc = EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.data());
  // The stack copy of the scalar is wiped whether the import succeeded or not.
  OPENSSL_cleanse(privBytes.data(), privBytes.size());
  if (rc <= 0) return nullptr;
  return Pkey(out);
}

Bytes encodedPublicKey(EVP_PKEY* key) {
  // For P-256 the encoded public key is the 65-byte uncompressed point; a failed query or any
  // other length yields an empty vector, which callers treat as failure.
  Bytes out(kX963Size);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) <= 0 ||
      len != kX963Size)
    return {};
  return out;
}

// y <= p - y for the point's y coordinate.
bool isCompact(const Bytes& x963) {
  // The y coordinate is read from offset 1 + 32 = 33, so only full uncompressed points qualify.
  if (x963.size() != kX963Size) return false;
  Group group = p256Group();
  Bn p(BN_new()), y(BN_bin2bn(x963.data() + 1 + kScalarSize, kScalarSize, nullptr)), other(BN_new());
  if (!group || !p || !y || !other) return false;
  // Only the field prime p is fetched; the curve's coefficients are not needed.
  if (EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) != 1) return false;
  if (BN_sub(other.get(), p.get(), y.get()) != 1) return false;
  // For example, with a small prime p = 7, y = 3 passes (3 <= 4) and y = 4 fails (4 > 3).
  return BN_cmp(y.get(), other.get()) <= 0;
}

}  // namespace

std::string_view toString(Error e) {
  switch (e) {
    case Error::invalidKey: return "invalid key";
    case Error::authenticationFailed: return "authentication failed";
    case Error::failure: return "crypto failure";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "crypto failure";
}

// Straight from the system's source (the one OpenSSL seeds itself from): a hook that only
// needs an identifier would otherwise start OpenSSL's whole random machinery, which costs
// it a megabyte and more than its own work.
std::expected<Bytes, Error> randomBytes(std::size_t count) {
  Bytes out(count);
  // getentropy gives at most 256 bytes a call.
  constexpr std::size_t kMaxPerCall = 256;
  // Chunks of at most 256 bytes: 600 bytes take calls of 256, 256 and 88. A count of 0 makes no
  // call and returns an empty buffer.
  for (std::size_t at = 0; at < count; at += kMaxPerCall) {
    if (::getentropy(out.data() + at, std::min(kMaxPerCall, count - at)) != 0) return std::unexpected(Error::failure);
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only the contents are compared in constant time; different lengths return false at once, and
  // two empty views are equal without a call.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- Base64 ---

namespace {
// Indexed by a 6-bit value; sextet is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for any other character, including '=', '-' and '_'.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(ByteView data) {
  std::string out;
  // For example, 5 bytes reserve (7 / 3) * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes are packed big-endian into 24 bits and split into four 6-bit indices; bytes 0x00
    // 0x00 0x01 give indices 0, 0, 0, 1, which is "AAAB".
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  // One leftover byte has 8 bits: two characters, the second carrying 4 zero bits, then "==".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Only padded text is accepted. An empty text decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding counts only in the final group of four; an '=' anywhere else fails in sextet.
    bool last = i + 4 == text.size();
    int a = sextet(text[i]), b = sextet(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // "xx==" carries one byte: all 6 bits of a and the top 2 of b. The low 4 bits of b must be
      // zero, so every byte string has just one accepted encoding.
      if (b & 0x0f) return std::nullopt;  // non-canonical trailing bits
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      break;
    }
    int c = sextet(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      // "xxx=" carries two bytes in 18 bits, so the low 2 bits of c must be zero.
      if (c & 0x03) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      out.push_back(static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2)));
      break;
    }
    int d = sextet(c4);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    out.push_back(static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2)));
    out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | d));
  }
  return out;
}

std::expected<Bytes, std::string> base64UrlDecode(std::string_view text) {
  // The URL-safe alphabet: '-' and '_' replace '+' and '/', which are refused, as is '=', so the
  // text carries no padding.
  auto value = [](char c) -> int {
    if (c == '-') return 62;
    if (c == '_') return 63;
    if (c == '+' || c == '/') return -1;
    return sextet(c);
  };
  // A length of 4k + 1 leaves 6 bits, which is too few for a byte; any other length is accepted.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid base64url length"));
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::unexpected("invalid base64url byte at offset " + std::to_string(i));
    // Bits above the pending ones fall off the 32-bit word without harm, since at most 13 bits are
    // ever pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero. "QQ" gives 12 bits, which is the byte 65 with 4 zero bits left;
  // "QR" leaves a 1 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected("invalid base64url trailing bits at offset " + std::to_string(text.size() - 1));
  return out;
}

// --- HKDF ---

std::expected<Bytes, Error> hkdfSha256(ByteView secret, ByteView salt, ByteView info, std::size_t length) {
  // The HKDF algorithm is looked up from OpenSSL's default providers; if it is not there, the
  // result is failure.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(Error::failure);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(Error::failure);
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  // The digest is fixed to SHA-256; the secret always goes in, and salt and info are added only
  // when non-empty.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                                  secret.size());
  // A missing salt means HashLen zero bytes, the same as an empty one.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  // A length of 0 is refused, not derived. A length past HKDF's limit for SHA-256 (255 * 32 bytes)
  // fails in the derive call.
  if (length == 0 || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) <= 0)
    return std::unexpected(Error::failure);
  return out;
}

// --- P-256 ---

struct P256PrivateKey::Impl {
  // The one EVP key that every copy of a P256PrivateKey shares.
  Pkey key;
};

P256PrivateKey::P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
P256PrivateKey::~P256PrivateKey() = default;
// Copies share the Impl and so the same EVP key; nothing is duplicated.
P256PrivateKey::P256PrivateKey(const P256PrivateKey&) = default;
P256PrivateKey& P256PrivateKey::operator=(const P256PrivateKey&) = default;
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;

std::expected<P256PrivateKey, Error> P256PrivateKey::generateCompact() {
  // Half of all keys qualify; 128 misses in a row means a broken generator.
  for (int attempt = 0; attempt < 128; ++attempt) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::unexpected(Error::failure);
    // A key whose public point cannot be read ends the attempt at once instead of being retried.
    Bytes pub = encodedPublicKey(key.get());
    if (pub.empty()) return std::unexpected(Error::failure);
    // A key whose point fails isCompact is dropped and a new one is generated.
    if (isCompact(pub)) {
      auto impl = std::make_shared<Impl>();
      impl->key = std::move(key);
      return P256PrivateKey(std::move(impl));
    }
  }
  return std::unexpected(Error::failure);
}

std::expected<P256PrivateKey, Error> P256PrivateKey::fromRaw(ByteView scalar) {
  // The scalar is 32 big-endian bytes.
  if (scalar.size() != kScalarSize) return std::unexpected(Error::invalidKey);
  Group group = p256Group();
  BnCtx bnCtx(BN_CTX_new());
  Bn d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!group || !bnCtx || !d) return std::unexpected(Error::failure);
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // Only scalars from 1 to the group order minus one are keys; 0 or anything at or above the order
  // is invalidKey.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return std::unexpected(Error::invalidKey);
  // The public point d·G is computed because the import in keyFromParts takes both parts.
  Point pub(EC_POINT_new(group.get()));
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1)
    return std::unexpected(Error::failure);
  Bytes x963(kX963Size);
  // point2oct returns the written length, and anything other than 65 counts as failure.
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, x963.data(), x963.size(),
                         bnCtx.get()) != kX963Size)
    return std::unexpected(Error::failure);
  Pkey key = keyFromParts(x963, d.get());
  // An import that fails is reported as invalidKey, not failure.
  if (!key) return std::unexpected(Error::invalidKey);
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return P256PrivateKey(std::move(impl));
}

Bytes P256PrivateKey::rawRepresentation() const {
  BIGNUM* raw = nullptr;
  // OpenSSL allocates a BIGNUM here, which d then owns and clear-frees.
  if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0) return {};
  Bn d(raw);
  Bytes out(kScalarSize);
  // The scalar is left-padded to 32 big-endian bytes, so a small scalar still gives 32; on failure
  // the result is empty.
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) < 0) return {};
  return out;
}

// The 65-byte uncompressed point, or empty if it cannot be read.
Bytes P256PrivateKey::publicKeyX963() const { return encodedPublicKey(impl_->key.get()); }

namespace {
Pkey peerKey(ByteView x963) {
  // Only 65-byte uncompressed points starting with 0x04 are taken; compressed forms are refused.
  if (x963.size() != kX963Size || x963[0] != 0x04) return nullptr;
  // Decoding the point checks that it lies on the curve.
  Pkey key = keyFromParts(x963, nullptr);
  if (!key) return nullptr;
  // EVP_PKEY_public_check runs OpenSSL's public-key validation on top of the decoding in
  // keyFromParts.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}
}  // namespace

bool isValidP256PublicKey(ByteView x963) { return peerKey(x963) != nullptr; }

std::expected<Bytes, Error> ecdhP256(const P256PrivateKey& own, ByteView peerX963) {
  Pkey peer = peerKey(peerX963);
  if (!peer) return std::unexpected(Error::invalidKey);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0)
    return std::unexpected(Error::failure);
  std::size_t len = 0;
  // The first call, with no buffer, only asks for the secret's length; the second writes it.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) return std::unexpected(Error::failure);
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0) return std::unexpected(Error::failure);
  // Trimmed to the length the second call reports.
  secret.resize(len);
  return secret;
}

// --- AES-256-GCM ---

namespace {
constexpr std::size_t kAesKeySize = 32;

// The cipher is set first, then the nonce length, and only then the key and nonce, because the
// nonce length has to be known before the nonce is taken.
bool gcmInit(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView key, ByteView nonce) {
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  int ok = encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  if (ok != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) return false;
  ok = encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data())
               : EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  return ok == 1;
}
}  // namespace

std::expected<Bytes, Error> aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (key.size() != kAesKeySize) return std::unexpected(Error::invalidKey);
  // OpenSSL takes lengths as int, so plaintext plus tag must fit in an int, and so must the aad.
  if (nonce.size() != kGcmNonceSize || plaintext.size() > INT_MAX - kGcmTagSize || aad.size() > INT_MAX)
    return std::unexpected(Error::failure);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !gcmInit(ctx.get(), true, key, nonce)) return std::unexpected(Error::failure);
  int len = 0;
  // The aad goes in with no output buffer, so it is authenticated but not encrypted; empty aad
  // makes no call.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(Error::failure);
  // Layout of the result: ciphertext of the plaintext's length, then the tag.
  Bytes out(plaintext.size() + kGcmTagSize);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return std::unexpected(Error::failure);
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::unexpected(Error::failure);
  written += len;
  // GCM makes exactly as many ciphertext bytes as plaintext bytes; any other count is failure.
  if (static_cast<std::size_t>(written) != plaintext.size()) return std::unexpected(Error::failure);
  // The tag is written just after the ciphertext, filling the last kGcmTagSize bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + written) != 1)
    return std::unexpected(Error::failure);
  return out;
}

std::expected<Bytes, Error> aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (key.size() != kAesKeySize) return std::unexpected(Error::invalidKey);
  if (nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize || sealed.size() > INT_MAX ||
      aad.size() > INT_MAX)
    return std::unexpected(Error::failure);
  // The last kGcmTagSize bytes of sealed are the tag and the rest is ciphertext; sealed must hold
  // at least the tag.
  std::size_t bodySize = sealed.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !gcmInit(ctx.get(), false, key, nonce)) return std::unexpected(Error::failure);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(Error::failure);
  Bytes out(bodySize);
  int written = 0;
  if (bodySize > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(bodySize)) != 1)
      return std::unexpected(Error::failure);
    written = len;
  }
  std::array<std::uint8_t, kGcmTagSize> tag{};
  // The tag is copied into a local array, since the set-tag control takes a writable pointer.
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1)
    return std::unexpected(Error::failure);
  // No plaintext leaves unless the tag verifies.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    // Bytes already deciphered are wiped before the error returns.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error::authenticationFailed);
  }
  written += len;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<Bytes> aes256CbcDecrypt(ByteView data, ByteView key, ByteView iv) {
  // A 32-byte key and one block of IV; the length bound keeps the data plus one spare block within
  // int.
  if (key.size() != kAesKeySize || iv.size() != kCbcBlockSize || data.size() > INT_MAX - kCbcBlockSize) {
    return std::nullopt;
  }
  // Ciphertext must be a non-empty whole number of blocks.
  if (data.empty() || data.size() % kCbcBlockSize != 0) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    return std::nullopt;
  }
  // One spare block of room beyond the input for what the final call writes.
  Bytes out(data.size() + kCbcBlockSize);
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  int written = len;
  // Bad padding fails here; nothing deciphered leaves then.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  written += len;
  // Trimmed to what was written, without padding: 32 bytes whose last block ends in five padding
  // bytes give 27.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace platform::crypto
