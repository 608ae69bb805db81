#include "platform/exe_path.hpp"

#include <cerrno>
#include <system_error>

#include "platform/os_error.hpp"

namespace kr {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return path;
}

}  // namespace kr
