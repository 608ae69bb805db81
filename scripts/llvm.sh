# The LLVM release whose clang builds the fuzz targets and whose clang-format lays out the
# C++ files: install-deps.sh installs it, fuzz.sh and check-format.sh use it. Sourced.
# shellcheck shell=bash
KR_LLVM=16
