/*
 * Reads an Ed25519 private key that a user pasted, holds it, and signs Exness GET requests with
 * it. A PEM block is decoded with an ASN.1 template that also takes RFC 5958 version 1 (an
 * embedded public key). The key is re-encoded as plain PKCS#8 for OpenSSL, and any embedded public
 * key must match the private one. Hex input gives the seed directly. SigningKey keeps only the
 * 32-byte seed and the public key, rebuilds an OpenSSL key for each signature, and wipes the seed
 * when it is dropped or moved from. sign_request signs the fixed-order JSON payload and returns
 * it, with the signature, as base64url headers.
 */
#include "exness/signing.hpp"

#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <utility>

#include "core/encoding.hpp"
#include "core/json.hpp"

namespace kr {

namespace {

// RFC 5958's OneAsymmetricKey: PKCS#8 (version 0) and its version 1, which may carry
// the public key as well. OpenSSL's own PKCS8_PRIV_KEY_INFO knows only the first, so
// this template, read by OpenSSL's ASN.1 decoder, takes both; the key is then handed to
// OpenSSL as PKCS#8 without the public key.
struct OneAsymmetricKey {
  ASN1_INTEGER* version;
  X509_ALGOR* algorithm;
  ASN1_OCTET_STRING* private_key;
  // Context tag [0], implicit and optional; it is kept through the re-encode because PKCS#8 has
  // the same field.
  STACK_OF(X509_ATTRIBUTE) * attributes;
  // Context tag [1], implicit and optional. It is detached before the re-encode, so the DER handed
  // to OpenSSL's PKCS#8 reader has no field beyond PKCS#8's own.
  ASN1_BIT_STRING* public_key;
};

// The secret bytes are wiped before they are freed, as OpenSSL does for its PKCS#8.
int wipe_private_key(int operation, ASN1_VALUE** value, const ASN1_ITEM*, void*) {
  // OpenSSL calls this for several operations; only ASN1_OP_FREE_PRE, which runs before the
  // members are freed, touches the bytes, so the private key octets are zeroed while they still
  // exist.
  if (operation == ASN1_OP_FREE_PRE) {
    const auto* key = reinterpret_cast<OneAsymmetricKey*>(*value);
    if (key->private_key)
      OPENSSL_cleanse(const_cast<unsigned char*>(ASN1_STRING_get0_data(key->private_key)),
                      static_cast<std::size_t>(ASN1_STRING_length(key->private_key)));
  }
  // Returning 1 lets every operation go on; a 0 here would make OpenSSL abandon it.
  return 1;
}

// clang-format off
ASN1_SEQUENCE_cb(OneAsymmetricKey, wipe_private_key) = {
  ASN1_SIMPLE(OneAsymmetricKey, version, ASN1_INTEGER),
  ASN1_SIMPLE(OneAsymmetricKey, algorithm, X509_ALGOR),
  ASN1_SIMPLE(OneAsymmetricKey, private_key, ASN1_OCTET_STRING),
  ASN1_IMP_SET_OF_OPT(OneAsymmetricKey, attributes, X509_ATTRIBUTE, 0),
  ASN1_IMP_OPT(OneAsymmetricKey, public_key, ASN1_BIT_STRING, 1),
} ASN1_SEQUENCE_END_cb(OneAsymmetricKey, OneAsymmetricKey)

IMPLEMENT_ASN1_ENCODE_FUNCTIONS_fname(OneAsymmetricKey, OneAsymmetricKey, OneAsymmetricKey)

void OneAsymmetricKey_free(OneAsymmetricKey* key) {
  // Freeing through the item rather than member by member is what makes the template's callback
  // run, and so the wipe.
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(key), ASN1_ITEM_rptr(OneAsymmetricKey));
}
// clang-format on

template <class T, void (*Free)(T*)>
struct Deleter {
  // The free function is a template argument, so each unique_ptr alias calls the right OpenSSL
  // free with no stored pointer.
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using OneKeyPtr =
    std::unique_ptr<OneAsymmetricKey, Deleter<OneAsymmetricKey, OneAsymmetricKey_free>>;
using BitStringPtr =
    std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;

// Null when OpenSSL cannot build the key. Both from_seed and every sign call rebuild the key from
// the seed this way.
PkeyPtr pkey_from_seed(std::span<const std::uint8_t, 32> seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

constexpr std::string_view ERR_PEM = "khoá PEM không đọc được / unreadable PEM key";
constexpr std::string_view ERR_NOT_HEX = "khoá không phải PEM hay hex / key is neither PEM nor hex";

// One hex character to its value or -1, for example 'b' and 'B' to 11, 'g' to -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Ed25519 key of one OneAsymmetricKey in DER, nothing after it; a public key in it
// must be the private key's own.
PkeyPtr read_one_asymmetric_key(const unsigned char* der, long len) {
  const unsigned char* p = der;
  // d2i advances p past what it decoded; if p is not at der + len, bytes followed the key and the
  // key is refused.
  OneKeyPtr key(d2i_OneAsymmetricKey(nullptr, &p, len));
  if (!key || p != der + len) return nullptr;
  // Taking the public key out of the structure leaves a null there, so the encode below writes no
  // [1] field. The BitStringPtr frees the key when this function returns.
  const BitStringPtr public_key(std::exchange(key->public_key, nullptr));
  unsigned char* pkcs8 = nullptr;
  // With a null output pointer, i2d allocates the buffer itself. The buffer holds the secret, so
  // it is cleared before it is freed right after decoding.
  const int pkcs8_len = i2d_OneAsymmetricKey(key.get(), &pkcs8);
  if (pkcs8_len <= 0) return nullptr;
  p = pkcs8;
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, pkcs8_len));
  OPENSSL_clear_free(pkcs8, static_cast<std::size_t>(pkcs8_len));
  PkeyPtr pkey(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  // Any key type other than Ed25519, such as an RSA PKCS#8 key, is refused here.
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return nullptr;
  if (public_key) {
    // The stated bytes become an Ed25519 public key. A wrong length makes this null and the key is
    // refused; otherwise EVP_PKEY_eq must find it equal to the public half of the private key.
    const PkeyPtr stated(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, ASN1_STRING_get0_data(public_key.get()),
        static_cast<std::size_t>(ASN1_STRING_length(public_key.get()))));
    if (!stated || EVP_PKEY_eq(pkey.get(), stated.get()) != 1) return nullptr;
  }
  return pkey;
}

Result<SigningKey> parse_pem(std::string_view text) {
  // A read-only memory BIO over the caller's text; nothing is copied.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(std::string(ERR_PEM));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first PEM block is read. OpenSSL allocates name, header and data, and each is
  // released below on every path that gets this far.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail(std::string(ERR_PEM));
  // The label must be exactly "PRIVATE KEY"; any other label skips decoding and ends in ERR_PEM.
  const bool label_ok = std::string_view(name) == "PRIVATE KEY";
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The result is held back so that the seed copy can be cleansed before the return.
  std::optional<Result<SigningKey>> result;
  if (PkeyPtr pkey = label_ok ? read_one_asymmetric_key(data, len) : nullptr) {
    SigningKey::Bytes32 seed{};
    std::size_t seed_len = seed.size();
    // seed_len goes in as the buffer size and comes back as the bytes written; anything but 32
    // leaves result empty.
    if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &seed_len) == 1 &&
        seed_len == seed.size()) {
      result = SigningKey::from_seed(seed);
    }
    OPENSSL_cleanse(seed.data(), seed.size());
  }
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  // Every failure after the block was read, including one from from_seed, is reported as the same
  // ERR_PEM text.
  if (!result || !*result) return fail(std::string(ERR_PEM));
  return std::move(*result);
}

}  // namespace

// The OpenSSL key lives only long enough to derive the public half; the key itself keeps just the
// two byte arrays.
Result<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr pkey = pkey_from_seed(seed);
  if (!pkey) return fail("Ed25519 unavailable");
  SigningKey key;
  std::size_t len = key.public_.size();
  // len goes in as 32 and must come back as 32.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != 32)
    return fail("Ed25519 unavailable");
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  return key;
}

// The seed is copied and the source's seed zeroed; the source keeps its public key.
SigningKey::SigningKey(SigningKey&& other) noexcept : seed_(other.seed_), public_(other.public_) {
  other.wipe();
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this guard a self-move would wipe the key's own seed.
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(); }

// Only the seed is secret, so the public key is left as it is.
void SigningKey::wipe() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

// Nothing from OpenSSL is cached between calls: each signature rebuilds the key from seed_.
std::array<std::uint8_t, 64> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  PkeyPtr pkey = pkey_from_seed(seed_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  // With a valid 32-byte seed none of these can fail short of memory exhaustion.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    // A failure gives 64 zero bytes instead of an error, so a caller gets a signature that will
    // not verify.
    sig.fill(0);
  }
  return sig;
}

Result<SigningKey> parse_private_key(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  // Any text holding "BEGIN PRIVATE KEY" goes the PEM way. Other text, including a "BEGIN
  // ENCRYPTED PRIVATE KEY" block, goes the hex way and fails there.
  if (trimmed.find("BEGIN PRIVATE KEY") != std::string_view::npos) return parse_pem(trimmed);

  // White space is removed anywhere in the text, so "ab cd" becomes "abcd" before it is split into
  // pairs.
  std::string cleaned = drop_unicode_space(trimmed);
  if (cleaned.size() % 2 != 0) {
    // The text may be key material, so it is wiped even on this early return.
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
    // Each pair gives one byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  OPENSSL_cleanse(cleaned.data(), cleaned.size());
  Result<SigningKey> result = fail(std::string(ERR_NOT_HEX));
  if (ok) {
    // From 64 bytes only the first 32 are used as the seed; the other 32 are not read.
    if (bytes.size() == 32 || bytes.size() == 64) {
      result = SigningKey::from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    } else {
      // For example, 48 hex characters give 24 bytes and the message "key is 24 bytes, expected 32
      // or 64".
      result = fail("khoá dài " + std::to_string(bytes.size()) + " byte, cần 32 hoặc 64 / key is " +
                    std::to_string(bytes.size()) + " bytes, expected 32 or 64");
    }
  }
  // The decoded bytes are wiped on every path, success included, before the result leaves.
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
  // append_json_text writes the members in the order given, without spaces; any change to the
  // order or spacing changes the signature.
  std::string out;
  append_json_text(out, payload);
  return out;
}

SignedHeaders sign_request(std::string_view api_key, const SigningKey& key, std::string_view path,
                           std::int64_t timestamp) {
  const std::string payload = signing_payload(api_key, path, timestamp);
  // The same payload bytes are both signed and sent in EXN-DATA, so the server checks the
  // signature over exactly what it receives.
  const auto sig = key.sign(as_bytes(payload));
  SignedHeaders headers;
  // Space for exactly the six headers pushed below.
  headers.reserve(6);
  headers.push_back({"EXN-API-KEY", std::string(api_key)});
  headers.push_back({"EXN-IDEMPOTENCY-KEY", std::string()});
  // The same decimal timestamp as the one inside the signed payload.
  headers.push_back({"EXN-TIMESTAMP", std::to_string(timestamp)});
  headers.push_back({"EXN-SIGN-VERSION", "1"});
  headers.push_back({"EXN-DATA", base64url_encode(as_bytes(payload))});
  headers.push_back({"EXN-SIGN", base64url_encode(sig)});
  return headers;
}

}  // namespace kr
