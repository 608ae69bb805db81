// The result of every operation that can fail: the value, or a message text.
#pragma once

#include <expected>
#include <string>

namespace kr {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side: `return fail("text");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace kr
