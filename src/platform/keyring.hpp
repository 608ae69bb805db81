// The login keyring: the Secret Service on the session bus, through libsecret. One item of
// this program's own schema holds the per-user key.
//
// Two kinds of wait, each bounded on its own: a call that the keyring does not answer
// ends after KEYRING_WAIT; a prompt of the keyring's own (to make the default keyring, to
// unlock it) waits for the person, up to KEYRING_PROMPT_WAIT, and is then withdrawn. A
// call with a prompt therefore blocks for minutes: never make one on the toolkit's main
// thread. Each call runs on a main-loop context of its own and never iterates the
// toolkit's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kr {

inline constexpr std::chrono::seconds KEYRING_WAIT{5};
inline constexpr std::chrono::minutes KEYRING_PROMPT_WAIT{5};
inline constexpr std::size_t KEYRING_KEY_LEN = 32;

enum class KeyringAnswer {
  done,         // read: the item's bytes were copied out; store: the item holds the key
  absent,       // the keyring answered and holds no item of ours
  no_service,   // no session bus, or no Secret Service on it
  locked,       // the keyring needs a prompt (it is locked), and the call was not to prompt
  dismissed,    // the keyring's prompt was dismissed, or nobody answered it in time
  unavailable,  // there is one, but it refused, or a call got no answer in time
};

struct KeyringResult {
  KeyringAnswer answer;
  std::string why;  // what went wrong, for every answer but done and absent
};

enum class KeyringPrompt {
  never,    // a locked keyring answers `locked`
  allowed,  // the keyring may ask the person (and the call waits for them)
};

// Copies our item's bytes into `key` (done only for an unlocked item of exactly
// KEYRING_KEY_LEN bytes; a locked one is unlocked through the keyring's prompt when
// `prompt` allows).
KeyringResult keyring_read_key(std::span<std::uint8_t, KEYRING_KEY_LEN> key, KeyringPrompt prompt);

// Stores `key` as our item in the default keyring, replacing an item of ours there. When
// `prompt` allows, the keyring may first ask the person to make the default keyring or to
// unlock it; otherwise a missing or locked default keyring answers `locked`.
KeyringResult keyring_store_key(std::span<const std::uint8_t, KEYRING_KEY_LEN> key,
                                KeyringPrompt prompt);

}  // namespace kr
