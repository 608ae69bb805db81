#include "exness/signing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kr {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  return base64_decode(text).value_or(std::vector<std::uint8_t>{});
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Rfc8032Case {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Rfc8032Case RFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Signing, Rfc8032Vectors) {
  for (const auto& c : RFC8032) {
    auto key = parse_private_key(c.secret);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex_lower(key->public_key()), c.public_key);
    EXPECT_EQ(hex_lower(key->sign(from_hex(c.message))), c.signature);
  }
}

constexpr const char* SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* UPPER = "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";

TEST(Signing, HexForms) {
  struct Case {
    std::string text;
    const char* want;  // seed hex, or the error text
  };
  const std::string seed = SEED;
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const Case cases[] = {
      {seed, SEED},
      {UPPER, SEED},
      {"  \n" + seed.substr(0, 20) + "\t" + seed.substr(20, 20) + nbsp + "\r\n" + seed.substr(40) +
           ideographic,
       SEED},
      {seed + std::string(64, 'f'), SEED},
      {seed + "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", SEED},
      {" \t\n ", "khoá dài 0 byte, cần 32 hoặc 64 / key is 0 bytes, expected 32 or 64"},
      {"", "khoá dài 0 byte, cần 32 hoặc 64 / key is 0 bytes, expected 32 or 64"},
      {seed.substr(0, 63), "khoá không phải PEM hay hex / key is neither PEM nor hex"},
      {seed.substr(0, 62), "khoá dài 31 byte, cần 32 hoặc 64 / key is 31 bytes, expected 32 or 64"},
      {seed.substr(0, 62) + "zz", "khoá không phải PEM hay hex / key is neither PEM nor hex"},
      {seed + "00", "khoá dài 33 byte, cần 32 hoặc 64 / key is 33 bytes, expected 32 or 64"},
      // A non-ASCII character of two bytes keeps the length even but is no digit.
      {seed.substr(0, 62) + "\xC3\xA9", "khoá không phải PEM hay hex / key is neither PEM nor hex"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----",
       "khoá không phải PEM hay hex / key is neither PEM nor hex"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE "
       "KEY-----",
       "khoá không phải PEM hay hex / key is neither PEM nor hex"},
      {"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----",
       "khoá PEM không đọc được / unreadable PEM key"},
      {"BEGIN PRIVATE KEY " + seed, "khoá PEM không đọc được / unreadable PEM key"},
  };
  for (const auto& c : cases) {
    auto key = parse_private_key(c.text);
    if (std::string_view(c.want).size() == 64) {
      ASSERT_TRUE(key) << c.text << ": " << key.error();
      EXPECT_EQ(hex_lower(key->seed()), c.want) << c.text;
    } else {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), c.want) << c.text;
    }
  }
}

std::string pem_block(std::initializer_list<const char*> lines) {
  std::string text = "-----BEGIN PRIVATE KEY-----\n";
  for (const char* line : lines) text.append(line).append("\n");
  return text + "-----END PRIVATE KEY-----\n";
}

// PKCS#8 as RFC 5958 has it: version 0, and version 1 with the public key after the
// private one. The first is the example key of RFC 8410 section 10.3 (with an attribute
// as well); the others are the same key, or its public key changed.
TEST(Signing, Pkcs8VersionsOneAndTwo) {
  constexpr const char* RFC8410_SEED =
      "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";
  constexpr const char* UNREADABLE = "khoá PEM không đọc được / unreadable PEM key";
  const struct {
    const char* name;
    std::string pem;
    const char* want;  // seed hex, or the error text
  } cases[] = {
      {"version 2, the example of RFC 8410",
       pem_block({"MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC",
                  "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB",
                  "Z9w7lshQhqowtrbLDFw4rXAxZuE="}),
       RFC8410_SEED},
      {"version 1, the same key",
       pem_block({"MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC"}),
       RFC8410_SEED},
      {"version 2, the public key of RFC 8032 test 1",
       pem_block({"MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC",
                  "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEA11qYAYKxCrfVS/7T",
                  "yWQHOg7hcvPapiMlrwIaaPcHURo="}),
       UNREADABLE},
      {"version 2, the public key one byte short",
       pem_block({"MHECAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC",
                  "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSAAGb9ECWmEzf6FQbrB",
                  "Z9w7lshQhqowtrbLDFw4rXAxZg=="}),
       UNREADABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_private_key(c.pem);
    if (std::string_view(c.want).size() == 64) {
      ASSERT_TRUE(key) << key.error();
      EXPECT_EQ(hex_lower(key->seed()), c.want);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), c.want);
    }
  }
}

class OpensslKeys : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string make(const char* algorithm) {
    const auto path = dir / (std::string(algorithm) + ".pem");
    const std::string cmd = "openssl genpkey -algorithm " + std::string(algorithm) + " -out '" +
                            path.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return test::read_text(path);
  }
  int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
};

TEST_F(OpensslKeys, Ed25519PemAgreesWithOpenssl) {
  const std::string pem = make("ed25519");
  ASSERT_FALSE(pem.empty());
  auto key = parse_private_key("\n\n  " + pem + "\n \n");
  ASSERT_TRUE(key) << key.error();

  // The public key that openssl derives: the last 32 bytes of the SubjectPublicKeyInfo.
  ASSERT_EQ(run("openssl pkey -in '" + (dir / "ed25519.pem").string() +
                "' -pubout -outform DER -out '" + (dir / "pub.der").string() + "'"),
            0);
  const std::string der = test::read_text(dir / "pub.der");
  ASSERT_EQ(der.size(), 44u);
  EXPECT_EQ(hex_lower(as_bytes(der).subspan(12)), hex_lower(key->public_key()));

  // A signature of ours verifies with openssl.
  const std::string message = signing_payload("key", "/v1/trading/access-point?account_id=1", 42);
  std::ofstream(dir / "msg.bin", std::ios::binary) << message;
  const auto sig = key->sign(as_bytes(message));
  std::ofstream(dir / "sig.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(sig.size()));
  EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey '" + (dir / "pub.der").string() +
                "' -keyform DER -rawin -in '" + (dir / "msg.bin").string() + "' -sigfile '" +
                (dir / "sig.bin").string() + "'"),
            0);
}

TEST_F(OpensslKeys, OtherAlgorithmsInPemAreRefused) {
  for (const char* algorithm : {"x25519", "ed448", "rsa"}) {
    std::string pem = make(algorithm);
    ASSERT_FALSE(pem.empty()) << algorithm;
    ASSERT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    auto key = parse_private_key(pem);
    ASSERT_FALSE(key) << algorithm;
    EXPECT_EQ(key.error(), "khoá PEM không đọc được / unreadable PEM key");
  }
}

TEST_F(OpensslKeys, DamagedPemIsRefused) {
  std::string pem = make("ed25519");
  ASSERT_FALSE(pem.empty());
  std::string other_label = pem;
  other_label.replace(other_label.find("PRIVATE KEY"), 11, "PUBLIC KEY");
  const std::size_t body = pem.find('\n') + 5;
  std::string broken = pem;
  broken[body] = broken[body] == 'A' ? 'B' : 'A';
  for (const std::string& text : {broken, pem.substr(0, pem.size() / 2)}) {
    auto key = parse_private_key(text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "khoá PEM không đọc được / unreadable PEM key");
  }
  // Another label that still contains "BEGIN PRIVATE KEY" nowhere goes the hex way.
  auto key = parse_private_key(other_label);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "khoá không phải PEM hay hex / key is neither PEM nor hex");
}

TEST(Signing, EmptyBodyHashIsSha256OfNothing) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(nullptr, 0, digest);
  EXPECT_EQ(base64url_encode(digest), EMPTY_BODY_HASH);
}

TEST(Signing, HeadersCarryPayloadAndVerifiableSignature) {
  auto key = parse_private_key(SEED);
  ASSERT_TRUE(key);
  const std::string path = "/v1/trading/access-point?account_id=123";
  const auto headers = sign_request("my-key", *key, path, 1709622489000);
  ASSERT_EQ(headers.size(), 6u);
  const char* names[] = {"EXN-API-KEY",   "EXN-IDEMPOTENCY-KEY",
                         "EXN-TIMESTAMP", "EXN-SIGN-VERSION",
                         "EXN-DATA",      "EXN-SIGN"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(headers[i].name, names[i]);
  EXPECT_EQ(headers[0].value, "my-key");
  EXPECT_EQ(headers[1].value, "");
  EXPECT_EQ(headers[2].value, "1709622489000");
  EXPECT_EQ(headers[3].value, "1");

  const std::string want =
      R"({"api_key":"my-key","idempotency_key":"","timestamp":1709622489000,"sign_version":1,)"
      R"("method":"GET","path":"/v1/trading/access-point?account_id=123",)"
      R"("body_hash":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"})";
  const auto data = base64url_decode(headers[4].value);
  EXPECT_EQ(std::string(data.begin(), data.end()), want);
  EXPECT_EQ(headers[4].value.find('='), std::string::npos);
  EXPECT_EQ(headers[5].value.size(), 86u);

  // The signature verifies over exactly those bytes with the public key alone.
  const auto sig = base64url_decode(headers[5].value);
  ASSERT_EQ(sig.size(), 64u);
  EVP_PKEY* pub =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->public_key().data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(),
                             reinterpret_cast<const std::uint8_t*>(want.data()), want.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);

  // Deterministic: the same inputs give the same headers.
  const auto again = sign_request("my-key", *key, path, 1709622489000);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(again[i].value, headers[i].value);
}

TEST(Signing, PayloadEscapes) {
  struct Case {
    std::string api_key;
    std::string path;
    std::int64_t ts;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"a\"b\\c", "/x", 5, R"({"api_key":"a\"b\\c","idempotency_key":"","timestamp":5,)"},
      {std::string("\b\t\n\f\r\x01\x1f", 7), "/", -7,
       R"({"api_key":"\b\t\n\f\r\u0001\u001f","idempotency_key":"","timestamp":-7,)"},
      {"kh\xC3\xB3/a", "/", 0,
       "{\"api_key\":\"kh\xC3\xB3/a\",\"idempotency_key\":\"\",\"timestamp\":0,"},
  };
  for (const auto& c : cases) {
    const std::string payload = signing_payload(c.api_key, c.path, c.ts);
    EXPECT_TRUE(payload.starts_with(c.want_prefix)) << payload;
    // Whatever the escapes, the payload stays one JSON object with the same values.
    auto parsed = parse_json(payload);
    ASSERT_TRUE(parsed) << payload;
    EXPECT_EQ((*parsed)["api_key"], c.api_key);
    EXPECT_EQ((*parsed)["timestamp"], c.ts);
  }
}

TEST(Signing, TrimKeepsInnerText) {
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x83 a b\xC2\xA0\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0"), "");
  EXPECT_EQ(drop_unicode_space("a\xE2\x80\xA8 b\xC2\x85"
                               "c"),
            "abc");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
}

}  // namespace
}  // namespace kr
