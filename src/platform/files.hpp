// File-system steps with the guarantees the settings store needs: private folders,
// whole-file reads and crash-safe replacement.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kr {

// Creates `dir` and any missing parents with mode 0700; an existing folder is fine.
// Errors are os_error_text.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Creates `dir` as create_private_dirs does when it is missing; then it must be a folder in
// which this process may create files (the current folder when empty). The error says why
// not, as os_error_text.
Result<void> ensure_writable_dir(const std::filesystem::path& dir);

Result<std::string> read_whole_file(const std::filesystem::path& file);

// Writes `bytes` to dir/temp_name (mode 0600), flushes it to disk, renames it over
// dir/name and flushes the folder: after a crash at any point dir/name is either the old
// file or the new one, whole. On a failed rename the temporary file stays.
Result<void> replace_file(const std::filesystem::path& dir, std::string_view name,
                          std::string_view temp_name, std::string_view bytes);

// A folder of the user's own (owned by them, 0700), created when missing. Anything else
// at that place is refused.
Result<void> ensure_own_private_dir(const std::filesystem::path& dir);

// At most `limit` bytes from the start of the file, and whether it holds more.
struct FilePrefix {
  std::string bytes;
  bool whole = true;
};
Result<FilePrefix> read_file_prefix(const std::filesystem::path& file, std::size_t limit);

// A regular file at `path`, links followed (a folder or nothing there gives false).
bool is_existing_file(const std::filesystem::path& path);

// Both name one file: both can be looked at, their sizes are equal and their canonical
// paths are equal.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies `from` to `to` with `from`'s permission bits (so the run bit stays): written to
// `to` + ".tmp" beside it, flushed, then renamed over `to`, so `to` is always either the
// old file or the whole copy, also while the old file is being run.
Result<void> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; one that is not there is no error. Other errors are ignored too.
void remove_file(const std::filesystem::path& path);

}  // namespace kr
