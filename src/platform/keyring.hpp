// The login keyring: the Secret Service on the session bus, through libsecret. One item of
// this program's own schema holds the per-user key.
//
// Every call is over within KEYRING_WAIT, whatever the keyring does: one that accepts the
// connection and never answers, or an unlock prompt of its own that nobody answers, ends
// as `unavailable` (the prompt is dismissed). The calls block the calling thread; any
// thread may make them, the toolkit's main thread included: libsecret runs each call on a
// main-loop context of its own and never iterates the toolkit's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace kr {

inline constexpr std::chrono::seconds KEYRING_WAIT{5};
inline constexpr std::size_t KEYRING_KEY_LEN = 32;

enum class KeyringAnswer {
  found,        // the item's bytes were copied out
  absent,       // the keyring answered and holds no item of ours
  no_service,   // no session bus, or no Secret Service on it
  unavailable,  // there is one, but it is locked, refused, or did not answer in time
};

struct KeyringRead {
  KeyringAnswer answer;
  std::string why;  // what went wrong, for no_service and unavailable
};

// Copies our item's bytes into `key` (found only for an unlocked item of exactly
// KEYRING_KEY_LEN bytes; a locked one is unlocked through the keyring's own prompt).
KeyringRead keyring_read_key(std::span<std::uint8_t, KEYRING_KEY_LEN> key);

// Stores `key` as our item in the default collection, replacing an item of ours there.
Result<void> keyring_store_key(std::span<const std::uint8_t, KEYRING_KEY_LEN> key);

}  // namespace kr
