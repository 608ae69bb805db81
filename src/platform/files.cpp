/*
 * Implements file steps on raw POSIX descriptors: folder creation with mode 0700, bounded and
 * whole reads, and replacement by writing a temporary file, syncing it, renaming it and syncing
 * the folder. UniqueFd closes each descriptor on every return path. Before a rename, close() is
 * called explicitly so that a failing close is reported. Errors become text through os_error_text,
 * taken from errno or from an error number that write_all returns.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace kr {

namespace {

// Reads errno when called, so it must run straight after the failing call.
std::unexpected<std::string> last_error() { return fail(os_error_text(errno)); }

}  // namespace

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // errno is saved here, because the recursive call and the stat below may overwrite it.
  int error = errno;
  // A missing parent: the parents are made first, then mkdir is tried once more. With only "a"
  // present, "a/b/c" makes "a/b" and then "a/b/c".
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    // A path with no parent left to make stops the recursion.
    if (parent.empty() || parent == dir) return fail(os_error_text(error));
    if (auto r = create_private_dirs(parent); !r) return r;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    error = errno;
  }
  struct stat st {};
  // EEXIST is accepted only when what exists is a folder, with links followed.
  if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error_text(error));
}

Result<void> ensure_writable_dir(const std::filesystem::path& dir) {
  const char* path = dir.empty() ? "." : dir.c_str();
  struct stat st {};
  if (::stat(path, &st) != 0) {
    if (errno != ENOENT) return last_error();
    if (auto made = create_private_dirs(dir); !made) return made;
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(os_error_text(ENOTDIR));
  }
  // Creating files in a folder needs both the write right and the search right.
  if (::access(path, W_OK | X_OK) != 0) return last_error();
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& file) {
  // Using the largest string size as the limit makes the prefix read cover the whole file.
  auto read = read_file_prefix(file, std::string().max_size());
  if (!read) return fail(read.error());
  return std::move(read->bytes);
}

Result<void> replace_file(const std::filesystem::path& dir, std::string_view name,
                          std::string_view temp_name, std::string_view bytes) {
  const auto temp = dir / temp_name;
  const auto target = dir / name;
  {
    // O_NOFOLLOW makes the open fail on a link at the temporary name, and O_TRUNC drops any
    // content an earlier run left there.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return last_error();
    // A temporary file left by an earlier run may carry wider rights.
    if (::fchmod(fd.get(), 0600) != 0) return last_error();
    if (const int error = write_all(fd.get(), bytes)) return fail(os_error_text(error));
    // The data reaches the disk before the rename, so after a crash the name never points at a
    // partly written file.
    if (::fsync(fd.get()) != 0) return last_error();
    if (fd.close() != 0) return last_error();
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return last_error();
  // Make the rename itself durable.
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened or synced is not reported, because the new file is already in
  // place.
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

Result<void> ensure_own_private_dir(const std::filesystem::path& dir) {
  // EEXIST is let through here, and the lstat below decides whether what exists is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  // lstat does not follow links, so a link to a folder is refused, as is a folder owned by another
  // user or one with any group or other rights, such as 0750.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return fail(os_error_text(EACCES));
  }
  return {};
}

Result<FilePrefix> read_file_prefix(const std::filesystem::path& file, std::size_t limit) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  FilePrefix out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // Stops at the first chunk that would pass the limit. With limit 100 and 60 bytes held, a full
    // chunk adds 40 bytes and marks the prefix as partial, while a file of exactly 100 bytes stays
    // whole.
    if (out.bytes.size() + got > limit) {
      out.bytes.append(buffer, limit - out.bytes.size());
      out.whole = false;
      break;
    }
    out.bytes.append(buffer, got);
  }
  return out;
}

bool is_existing_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_size != sb.st_size) return false;
  char ca[PATH_MAX];
  char cb[PATH_MAX];
  // realpath resolves links and "." and ".." segments, so different spellings of one path compare
  // equal.
  if (::realpath(a.c_str(), ca) == nullptr || ::realpath(b.c_str(), cb) == nullptr) return false;
  return std::string_view(ca) == std::string_view(cb);
}

Result<void> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
  // Only the permission bits are kept, so a mode of 0100755 gives 0755.
  const mode_t mode = st.st_mode & 0777;
  auto temp = to;
  temp += ".tmp";
  // Removes the partial temporary file and then reports the error. The caller's errno argument is
  // evaluated before unlink can change it.
  auto failed = [&](int error) {
    ::unlink(temp.c_str());
    return fail(os_error_text(error));
  };
  {
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return last_error();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) break;
      if (const int error =
              write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
        return failed(error);
    }
    // The mode is set before the rename, so `to` never appears without its run bit.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) return failed(errno);
    if (out.close() != 0) return failed(errno);
  }
  // The rename swaps only the name, so a process already running the old file keeps using it.
  if (::rename(temp.c_str(), to.c_str()) != 0) return failed(errno);
  const auto dir = to.parent_path();
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

void remove_file(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

}  // namespace kr
