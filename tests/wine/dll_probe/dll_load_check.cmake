# cmake -DCOMMAND=emulator;args;program.exe -DEXPECT=start|fail -P dll_load_check.cmake
# Runs a program whose DLL is on its path (start: status 0) or is not loadable there
# (missing, or of the other architecture; fail: a non-zero status at once, with the
# loader's line naming the DLL). Only a hang reaches the bound.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET
                TIMEOUT 120)
if(status MATCHES "timeout")
  message(FATAL_ERROR "the program did not end within 120 s (${status}); standard error:\n${err}")
endif()
if(EXPECT STREQUAL "start")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "exit status ${status}, not 0, with its DLL on the path:\n${err}")
  endif()
else()
  if(status EQUAL 0)
    message(FATAL_ERROR "status 0 although its DLL cannot be loaded")
  endif()
  if(NOT err MATCHES "err:module:[^\n]*tolvane_probe\\.dll")
    message(FATAL_ERROR "exit status ${status}, and no loader line names tolvane_probe.dll:\n${err}")
  endif()
  string(REGEX MATCH "err:module:[^\n]*tolvane_probe\\.dll[^\n]*" line "${err}")
  message(STATUS "status ${status}: ${line}")
endif()
