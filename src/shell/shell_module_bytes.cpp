// The shell module's bytes, put into the executable when it is linked.
#include "shell/shell_module_bytes.hpp"

#ifndef KR_SHELL_MODULE_FILE
#error "KR_SHELL_MODULE_FILE names the built shell module"
#endif

// The assembler copies the built module file byte for byte into its own read-only section, 64-byte
// aligned, between two labels that are global for the linker but hidden from the executable's
// exports.
asm(".section .rodata.kr_shell_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".hidden kr_shell_module_begin\n"
    ".globl kr_shell_module_begin\n"
    "kr_shell_module_begin:\n"
    ".incbin \"" KR_SHELL_MODULE_FILE
    "\"\n"
    ".hidden kr_shell_module_end\n"
    ".globl kr_shell_module_end\n"
    "kr_shell_module_end:\n"
    ".previous\n");

extern "C" const unsigned char kr_shell_module_begin[];
extern "C" const unsigned char kr_shell_module_end[];

namespace kr {

// The length is the distance between the labels, exactly the included file's size.
std::span<const unsigned char> shell_module_bytes() {
  return {kr_shell_module_begin,
          static_cast<std::size_t>(kr_shell_module_end - kr_shell_module_begin)};
}

}  // namespace kr
