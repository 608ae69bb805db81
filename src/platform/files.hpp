// File-system steps with the guarantees the settings store needs: private folders,
// whole-file reads and crash-safe replacement.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kr {

// Creates `dir` and any missing parents with mode 0700; an existing folder is fine.
// Errors are os_error_text.
Result<void> create_private_dirs(const std::filesystem::path& dir);

Result<std::string> read_whole_file(const std::filesystem::path& file);

// Writes `bytes` to dir/temp_name (mode 0600), flushes it to disk, renames it over
// dir/name and flushes the folder: after a crash at any point dir/name is either the old
// file or the new one, whole. On a failed rename the temporary file stays.
Result<void> replace_file(const std::filesystem::path& dir, std::string_view name,
                          std::string_view temp_name, std::string_view bytes);

// A folder of the user's own (owned by them, 0700), created when missing. Anything else
// at that place is refused.
Result<void> ensure_own_private_dir(const std::filesystem::path& dir);

}  // namespace kr
