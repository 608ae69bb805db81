// The Exness API's request signature: the user's Ed25519 private key (PKCS#8 PEM or
// hex) and the six "EXN-" headers that carry the key id, the signed payload and the
// signature of one GET request.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kr {

// An Ed25519 key pair. The 32 secret bytes are overwritten with zeros when the key is
// dropped (or moved from).
class SigningKey {
 public:
  using Bytes32 = std::array<std::uint8_t, 32>;

  // Derives the public key from the seed; fails only if the crypto library does.
  static Result<SigningKey> from_seed(std::span<const std::uint8_t, 32> seed);

  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const Bytes32& public_key() const { return public_; }
  // The raw seed; for the tests and the signer only.
  const Bytes32& seed() const { return seed_; }

  // Pure Ed25519 (no pre-hash, no context): 64 bytes.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  void wipe();
  Bytes32 seed_{};
  Bytes32 public_{};
};

// Reads the private key as the user pasted it: a PKCS#8 PEM block holding an Ed25519
// key, or 32 or 64 bytes in hex (Unicode white space anywhere ignored).
Result<SigningKey> parse_private_key(std::string_view text);

// base64url of SHA-256 of the empty body: every signed request is a GET without one.
inline constexpr std::string_view EMPTY_BODY_HASH = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

struct SignedHeader {
  std::string_view name;
  std::string value;
};
using SignedHeaders = std::vector<SignedHeader>;

// The compact JSON payload that is signed, members in their fixed order.
std::string signing_payload(std::string_view api_key, std::string_view path,
                            std::int64_t timestamp);

// EXN-API-KEY, EXN-IDEMPOTENCY-KEY, EXN-TIMESTAMP, EXN-SIGN-VERSION, EXN-DATA, EXN-SIGN.
SignedHeaders sign_request(std::string_view api_key, const SigningKey& key, std::string_view path,
                           std::int64_t timestamp);

}  // namespace kr
