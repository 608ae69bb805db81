#include "platform/exe_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.hpp"

namespace kr {

Result<std::filesystem::path> running_executable() { return executable_path("/proc/self/exe"); }

Result<std::filesystem::path> executable_path(const std::filesystem::path& link) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(link, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // The link still leads to the running file; its text names that file only while the
  // file is still there under that name (else the text ends in " (deleted)").
  struct stat running {};
  struct stat named {};
  if (::stat(link.c_str(), &running) != 0) return fail(os_error_text(errno));
  if (::stat(path.c_str(), &named) != 0) return fail(os_error_text(errno));
  if (running.st_dev != named.st_dev || running.st_ino != named.st_ino)
    return fail(os_error_text(ENOENT));
  return path;
}

}  // namespace kr
