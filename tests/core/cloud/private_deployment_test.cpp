/*
 * Tests the optional deployment file in the data root, which can replace the config endpoint and
 * supply a key, an initialization vector and other values, and the credential decryption that uses
 * them. PrivateDeployment reads the file once and caches the result, so the Deployment helper
 * resets that cache around each case and after each write. Ciphertexts are made here with OpenSSL
 * directly, which checks the decryption path against an independent encryption. Invalid or wrongly
 * typed content falls back to defaults rather than failing.
 */
#include "core/cloud/private_deployment.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/cloud/announcement_fetcher.h"
#include "core/cloud/harrow_cloud.h"
#include "platform/crypto.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace private_deployment_test {

using namespace flarepost;
using Json = platform::json::Json;
using Bytes = std::vector<std::uint8_t>;

// A temporary data root whose deployment file is read afresh.
struct Deployment {
  testsupport::TempHome home;
  // Resetting on both construction and destruction keeps values cached by one test from reaching
  // the next.
  Deployment() { PrivateDeployment::resetForTesting(); }
  ~Deployment() { PrivateDeployment::resetForTesting(); }
  void write(const std::string& text) {
    home.write(".harrow/deployment.json", text);
    // Without this reset the accessors would keep serving what they cached before the write.
    PrivateDeployment::resetForTesting();
  }
};

// Raw bytes of the text, with no terminator.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Enciphers with OpenSSL directly: AES-256-CBC, PKCS#7 padding unless `pad` is false.
std::string encipher(std::string_view plain, const Bytes& key, const Bytes& iv, bool pad = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // 32 spare bytes cover the extra block that PKCS#7 padding can add.
  Bytes out(plain.size() + 32);
  int len = 0, total = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  total = len;
  // With padding off, the final step succeeds only for input that is a whole number of 16-byte
  // blocks.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + total, &len), 1);
  total += len;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(total));
  return platform::crypto::base64Encode(out);
}

// 32 ASCII characters, the key length AES-256 needs.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";  // 32 bytes
// The vector used when the deployment sets none (see the first test).
const Bytes kZeroIv(16, 0);

TEST(PrivateDeployment, NoFileGivesTheMakersDocumentAndNoValues) {
  Deployment d;
  EXPECT_EQ(PrivateDeployment::configEndpoint(), HarrowCloud::configURL());
  EXPECT_EQ(PrivateDeployment::configKey(), std::nullopt);
  EXPECT_EQ(PrivateDeployment::configIv(), kZeroIv);
  EXPECT_EQ(PrivateDeployment::analyticsBaseAppToken(), std::nullopt);
  EXPECT_EQ(PrivateDeployment::skillGroup(), std::nullopt);
  EXPECT_EQ(PrivateDeployment::fileURL(), d.home.dataRoot() / "deployment.json");
}

TEST(PrivateDeployment, EndpointChoice) {
  struct Case {
    std::string file;
    std::string endpoint;  // empty: the maker's
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"configEndpoint":" \n https://cfg.example.org/c.json \n"})", "https://cfg.example.org/c.json"},
           {R"({"configEndpoint":"http://127.0.0.1:8080/c.json"})", "http://127.0.0.1:8080/c.json"},
           {R"({"configEndpoint":"   "})", ""},
           {R"({"configEndpoint":"not a url"})", ""},
           {R"({"configEndpoint":"http://cfg.example.org/c.json"})", ""},
           {R"({"configEndpoint":"ftp://cfg.example.org/c.json"})", ""},
           {R"({"configEndpoint":"https://cfg.example.org/c.json","skillGroup":5})", ""},
           {R"({"configEndpoint":"https://cfg.example.org/c.json","quillonAppId":["x"]})", ""},
           {R"(["https://cfg.example.org/c.json"])", ""},
           {R"({"configEndpoint":"https://cfg.example.org/c.json",)", ""},
           {R"({"configEndpoint":null,"other":3})", ""},
       }) {
    Deployment d;
    d.write(c.file);
    // An empty expectation means the built-in config URL.
    EXPECT_EQ(PrivateDeployment::configEndpoint(), c.endpoint.empty() ? HarrowCloud::configURL() : c.endpoint) << c.file;
  }
}

TEST(PrivateDeployment, KeysVectorsAndValues) {
  struct KeyCase {
    std::string key;
    std::optional<Bytes> bytes;
  };
  std::string twoByte;
  for (int i = 0; i < 16; ++i) twoByte += "\u00e9";
  // The trimmed key must be exactly 32 bytes of UTF-8: 31 and 33 fail, while 16 copies of a
  // two-byte character make 32 bytes and pass.
  for (const KeyCase& c : std::initializer_list<KeyCase>{
           {std::string(31, 'k'), std::nullopt},
           {"  " + std::string(32, 'k') + "\n", bytes(std::string(32, 'k'))},
           {std::string(33, 'k'), std::nullopt},
           {twoByte, bytes(twoByte)},
       }) {
    Deployment d;
    d.write(Json({{"configKey", c.key}}).dump());
    EXPECT_EQ(PrivateDeployment::configKey(), c.bytes) << c.key;
  }

  Deployment d;
  // Values are trimmed, a blank or null value becomes absent, and unknown members are ignored.
  d.write(R"({"configIv":" 0123456789abcdef ","analyticsBaseAppToken":" t ","analyticsBaseTableId":"\n",)"
          R"("quillonServerBase":"https://q.example.org","quillonAppId":null,"skillGroup":"g","unknown":{"x":1}})");
  EXPECT_EQ(PrivateDeployment::configIv(), bytes("0123456789abcdef"));
  EXPECT_EQ(PrivateDeployment::analyticsBaseAppToken(), "t");
  EXPECT_EQ(PrivateDeployment::analyticsBaseTableId(), std::nullopt);
  EXPECT_EQ(PrivateDeployment::quillonServerBase(), "https://q.example.org");
  EXPECT_EQ(PrivateDeployment::quillonAppId(), std::nullopt);
  EXPECT_EQ(PrivateDeployment::skillGroup(), "g");
  // Read once: a later edit waits for the next process.
  d.home.write(".harrow/deployment.json", R"({"skillGroup":"changed"})");
  EXPECT_EQ(PrivateDeployment::skillGroup(), "g");

  // A vector that is set but not 16 bytes gives no vector at all, unlike an absent one, which
  // gives the zero default.
  d.write(R"({"configIv":"short"})");
  EXPECT_EQ(PrivateDeployment::configIv(), std::nullopt);
}

// decryptRio Base64-decodes, deciphers with the deployment's key and vector, and needs a JSON
// object whose members are all text, including "a" and "b".
TEST(PrivateDeployment, CredentialsField) {
  Deployment d;
  const Bytes key = bytes(kKey);
  const std::string good = encipher(R"({"a":"app-id","b":"app-secret"})", key, kZeroIv);
  // Without a deployment key nothing is deciphered.
  EXPECT_EQ(AnnouncementFetcher::decryptRio(good), std::nullopt);

  d.write(Json({{"configKey", kKey}}).dump());
  EXPECT_EQ(AnnouncementFetcher::decryptRio(good), (std::pair<std::string, std::string>{"app-id", "app-secret"}));
  struct Case {
    const char* name;
    std::string rio;
  };
  std::string spaced = good;
  // A line break inside the Base64 makes it rejected rather than skipped.
  spaced.insert(4, "\n");
  // 20 bytes is not a whole number of cipher blocks.
  const Bytes twenty(20, 7);
  for (const Case& c : std::initializer_list<Case>{
           {"no b", encipher(R"({"a":"x"})", key, kZeroIv)},
           {"a value that is no text", encipher(R"({"a":"x","b":"y","c":1})", key, kZeroIv)},
           {"not an object", encipher(R"(["a","b"])", key, kZeroIv)},
           {"not JSON", encipher("a=b", key, kZeroIv)},
           {"bad padding", encipher(std::string(15, 'x') + "\x05", key, kZeroIv, false)},
           {"not whole blocks", platform::crypto::base64Encode(twenty)},
           {"nothing", ""},
           {"not Base64", "@@@@"},
           {"a line break inside", spaced},
           {"another key", encipher(R"({"a":"x","b":"y"})", bytes(std::string(32, 'z')), kZeroIv)},
       }) {
    EXPECT_EQ(AnnouncementFetcher::decryptRio(c.rio), std::nullopt) << c.name;
  }

  // The vector is a setting; the default one no longer fits.
  const Bytes iv = bytes("fedcba9876543210");
  d.write(Json({{"configKey", kKey}, {"configIv", "fedcba9876543210"}}).dump());
  EXPECT_EQ(AnnouncementFetcher::decryptRio(encipher(R"({"a":"1","b":"2"})", key, iv)),
            (std::pair<std::string, std::string>{"1", "2"}));
  // With another vector only the first 16-byte block deciphers differently, and that alone makes
  // the old ciphertext fail.
  EXPECT_EQ(AnnouncementFetcher::decryptRio(good), std::nullopt);
}

TEST(PrivateDeployment, CbcDecryptionChecksItsInputs) {
  using platform::crypto::aes256CbcDecrypt;
  const Bytes key = bytes(kKey);
  auto sealed = platform::crypto::base64Decode(encipher("hello", key, kZeroIv));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(aes256CbcDecrypt(*sealed, key, kZeroIv), bytes("hello"));
  // A 31-byte key, a 15-byte vector and empty input are each refused instead of being passed to
  // the cipher.
  EXPECT_EQ(aes256CbcDecrypt(*sealed, Bytes(31, 1), kZeroIv), std::nullopt);
  EXPECT_EQ(aes256CbcDecrypt(*sealed, key, Bytes(15, 0)), std::nullopt);
  EXPECT_EQ(aes256CbcDecrypt(Bytes{}, key, kZeroIv), std::nullopt);
}

}  // namespace private_deployment_test
