function(kr_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wnon-virtual-dtor -Woverloaded-virtual -Werror
    # GCC 12 raises false alarms of these at -O2 (std::optional, Asio internals).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endfunction()

# The LLVM linker links the test executables (the static library and debug information
# included) several times faster than the default one; scripts/install-deps.sh installs it.
find_program(KR_LLD ld.lld)
if(KR_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(KR_SANITIZE STREQUAL "address")
  # -fno-sanitize=vptr: the undefined-behaviour sanitizer reads an object's type through
  # a pipe it opens for the purpose, so in a process that has used up its descriptors
  # (as the chart server's limit tests make it, on purpose) it reports every object it
  # checks as of the wrong type. AddressSanitizer still catches calls on freed objects.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
elseif(KR_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Asio's fences inside Boost headers draw this warning; the sanitizer
  # still checks the code around them.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 offers <expected> only to a compiler that announces C++20 concepts in
  # full; this clang implements what <expected> uses but announces an older value.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
