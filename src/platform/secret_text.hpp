// Texts that hold a secret (a decrypted setting, a key as the user typed it): their bytes
// are overwritten with zeros before their memory is given back, as the signing key's are.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <utility>

namespace kr {

// Zeros the text's characters in place; its length stays.
inline void wipe_text(std::string& text) noexcept { OPENSSL_cleanse(text.data(), text.size()); }

// A text that is wiped when it is dropped. Copies (a move is a copy here, so that no
// buffer leaves unwiped) are wiped in turn.
class SecretText {
 public:
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_text(text_); }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kr
