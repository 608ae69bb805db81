// The path of the running executable.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace kr {

Result<std::filesystem::path> running_executable();

}  // namespace kr
