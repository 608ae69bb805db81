# Fails the build when the shell module needs one of the program's own functions or
# objects that the executable does not export (the module would not load).
# Run as: cmake -DNM=... -DMODULE=... -DPROGRAM=... -P check_module_symbols.cmake
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE} OUTPUT_VARIABLE needed
                RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} -D --defined-only ${PROGRAM} OUTPUT_VARIABLE exported
                RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "check_module_symbols: nm failed on ${MODULE} or ${PROGRAM}")
endif()
string(REGEX MATCHALL "[ \t]U[ \t]+_ZN?K?2kr[^\n@]*" needed "${needed}")
set(missing "")
foreach(line IN LISTS needed)
  string(REGEX REPLACE "^[ \t]U[ \t]+" "" symbol "${line}")
  string(FIND "${exported}" " ${symbol}\n" at)
  if(at EQUAL -1)
    list(APPEND missing "${symbol}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "the shell module needs symbols the program does not export:\n  ${text}")
endif()
