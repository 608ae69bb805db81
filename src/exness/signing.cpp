#include "exness/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "core/encoding.hpp"
#include "core/json.hpp"

namespace kr {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

PkeyPtr pkey_from_seed(std::span<const std::uint8_t, 32> seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

constexpr std::string_view ERR_PEM = "khoá PEM không đọc được / unreadable PEM key";
constexpr std::string_view ERR_NOT_HEX = "khoá không phải PEM hay hex / key is neither PEM nor hex";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<SigningKey> parse_pem(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(std::string(ERR_PEM));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail(std::string(ERR_PEM));
  const bool label_ok = std::string_view(name) == "PRIVATE KEY";
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::optional<Result<SigningKey>> result;
  if (label_ok) {
    const unsigned char* p = data;
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    // Nothing may trail the structure inside the block.
    if (p8 && p == data + len) {
      PkeyPtr pkey(EVP_PKCS82PKEY(p8.get()));
      if (pkey && EVP_PKEY_get_id(pkey.get()) == EVP_PKEY_ED25519) {
        SigningKey::Bytes32 seed{};
        std::size_t seed_len = seed.size();
        if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &seed_len) == 1 &&
            seed_len == seed.size()) {
          result = SigningKey::from_seed(seed);
        }
        OPENSSL_cleanse(seed.data(), seed.size());
      }
    }
  }
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  if (!result || !*result) return fail(std::string(ERR_PEM));
  return std::move(*result);
}

}  // namespace

Result<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr pkey = pkey_from_seed(seed);
  if (!pkey) return fail("Ed25519 unavailable");
  SigningKey key;
  std::size_t len = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != 32)
    return fail("Ed25519 unavailable");
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : seed_(other.seed_), public_(other.public_) {
  other.wipe();
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(); }

void SigningKey::wipe() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::array<std::uint8_t, 64> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  PkeyPtr pkey = pkey_from_seed(seed_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  // With a valid 32-byte seed none of these can fail short of memory exhaustion.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    sig.fill(0);
  }
  return sig;
}

Result<SigningKey> parse_private_key(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.find("BEGIN PRIVATE KEY") != std::string_view::npos) return parse_pem(trimmed);

  std::string cleaned = drop_unicode_space(trimmed);
  if (cleaned.size() % 2 != 0) {
    OPENSSL_cleanse(cleaned.data(), cleaned.size());
    return fail(std::string(ERR_NOT_HEX));
  }
  std::vector<std::uint8_t> bytes(cleaned.size() / 2);
  bool ok = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hex_digit(cleaned[2 * i]);
    const int lo = hex_digit(cleaned[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      ok = false;
      break;
    }
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  OPENSSL_cleanse(cleaned.data(), cleaned.size());
  Result<SigningKey> result = fail(std::string(ERR_NOT_HEX));
  if (ok) {
    if (bytes.size() == 32 || bytes.size() == 64) {
      result = SigningKey::from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    } else {
      result = fail("khoá dài " + std::to_string(bytes.size()) + " byte, cần 32 hoặc 64 / key is " +
                    std::to_string(bytes.size()) + " bytes, expected 32 or 64");
    }
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

std::string signing_payload(std::string_view api_key, std::string_view path,
                            std::int64_t timestamp) {
  // The members in this fixed order, not sorted: these are the bytes the broker checks.
  const OrderedJson payload = {
      {"api_key", api_key},          {"idempotency_key", ""}, {"timestamp", timestamp},
      {"sign_version", 1},           {"method", "GET"},       {"path", path},
      {"body_hash", EMPTY_BODY_HASH}};
  std::string out;
  append_json_text(out, payload);
  return out;
}

SignedHeaders sign_request(std::string_view api_key, const SigningKey& key, std::string_view path,
                           std::int64_t timestamp) {
  const std::string payload = signing_payload(api_key, path, timestamp);
  const auto sig = key.sign(as_bytes(payload));
  SignedHeaders headers;
  headers.reserve(6);
  headers.push_back({"EXN-API-KEY", std::string(api_key)});
  headers.push_back({"EXN-IDEMPOTENCY-KEY", std::string()});
  headers.push_back({"EXN-TIMESTAMP", std::to_string(timestamp)});
  headers.push_back({"EXN-SIGN-VERSION", "1"});
  headers.push_back({"EXN-DATA", base64url_encode(as_bytes(payload))});
  headers.push_back({"EXN-SIGN", base64url_encode(sig)});
  return headers;
}

}  // namespace kr
