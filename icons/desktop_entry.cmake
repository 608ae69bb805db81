# Run at install time (install(CODE) in src/shell): installs the desktop entry with its
# Exec line naming the installed program by its full path, so that a menu finds it even
# when the bin folder is not on the session's PATH (Debian adds ~/.local/bin to it only at
# the next login once the folder exists). Expects ENTRY (the source entry), STAGE (a file
# to write it to first), BINDIR and APPSDIR (the install's folders for the program and the
# entry, each relative to the prefix or absolute).
foreach(dir BINDIR APPSDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(program "${BINDIR}/kestrova-bridge")
# As a desktop entry's Exec argument: quoted only when it holds a reserved character (some
# readers take the program for the text up to the first space), with '"', '`', '$' and '\'
# escaped inside the quotes; then '%' doubled, and the value's own escape of '\'.
set(argument "${program}")
if(argument MATCHES "[ \t\n\"'\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" argument "${argument}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" argument "${argument}")
  endforeach()
  set(argument "\"${argument}\"")
endif()
string(REPLACE "%" "%%" argument "${argument}")
string(REPLACE "\\" "\\\\" argument "${argument}")
file(READ "${ENTRY}" text)
string(REGEX MATCH "\nExec=[^\n]*" exec_line "${text}")
string(REPLACE "${exec_line}" "\nExec=${argument}" text "${text}")
file(WRITE "${STAGE}" "${text}")
file(INSTALL DESTINATION "${APPSDIR}" TYPE FILE FILES "${STAGE}")
