// The path of the running executable.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace kr {

// The path of the program's own file. An error when that file no longer has one: it was
// deleted, or replaced (an update written beside it and renamed over it) while it runs.
Result<std::filesystem::path> running_executable();

// The same for the executable behind `link`, a process's "exe" link in /proc.
Result<std::filesystem::path> executable_path(const std::filesystem::path& link);

}  // namespace kr
