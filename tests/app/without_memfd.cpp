// Runs a program where the kernel refuses in-memory files: memfd_create fails with ENOSYS,
// as under a seccomp policy that leaves it out, for the program and everything it starts.
// Usage: without_memfd program [argument...]
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/refuse_syscall.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_memfd program [argument...]\n");
    return 2;
  }
  if (!kr::test::refuse_syscall(SYS_memfd_create, ENOSYS)) {
    std::perror("without_memfd: seccomp");
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::perror("without_memfd: exec");
  return 127;
}
