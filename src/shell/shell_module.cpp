#include "shell/shell_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/startup.hpp"

namespace kr {

namespace {

// Closes the descriptor on a failed load.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(std::string_view step) {
  return std::string(step) + ": " + std::strerror(errno);
}

int memory_file() {
  // Where the kernel makes in-memory files non-executable by default, the mapping of the
  // code needs MFD_EXEC; a kernel that does not know the flag refuses it.
#ifdef MFD_EXEC
  const int fd = ::memfd_create("kestrova-shell", MFD_CLOEXEC | MFD_EXEC);
  if (fd >= 0 || errno != EINVAL) return fd;
#endif
  return ::memfd_create("kestrova-shell", MFD_CLOEXEC);
}

}  // namespace

Result<DesktopShell*> load_shell_module(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return fail("the shell module is empty");
  Fd file{memory_file()};
  if (file.fd < 0) return fail(errno_text("memfd_create"));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text("writing the shell module"));
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(file.fd);
  // Kept for the rest of the process: the toolkit's types and threads never go away.
  // Functions are bound on first call, as the libraries of the executable itself are: binding
  // every function of the toolkit's libraries up front would lengthen the window's start.
  // The build checks that the executable exports everything the module takes from it.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return fail(std::string("dlopen: ") + (error != nullptr ? error : "unknown error"));
  }
  auto entry = reinterpret_cast<KrShellModuleEntry>(::dlsym(handle, KR_SHELL_MODULE_ENTRY));
  if (entry == nullptr) {
    ::dlclose(handle);
    return fail("the shell module has no entry " KR_SHELL_MODULE_ENTRY);
  }
  DesktopShell* shell = entry();
  if (shell == nullptr) return fail("the shell module gave no shell");
  // The loader knows a loaded object by its file name: with the descriptor closed, a
  // later load through the same number would be given this module again.
  file.fd = -1;
  return shell;
}

DesktopShell& ModuleShell::shell(std::string_view message) {
  std::call_once(once_, [&] {
    auto loaded = load_shell_module(bytes_());
    if (!loaded) {
      on_failure_(loaded.error(), message);
      std::_Exit(1);
    }
    real_ = *loaded;
  });
  return *real_;
}

void shell_module_failed(std::string_view reason, std::string_view message) {
  if (!message.empty())
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fprintf(stderr, "%.*sthe desktop shell could not be loaded (%.*s)\n",
               static_cast<int>(CANNOT_START_MESSAGE.size()), CANNOT_START_MESSAGE.data(),
               static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kr
