// The path of the running executable.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace kr {

Result<std::filesystem::path> running_executable();

}  // namespace kr
