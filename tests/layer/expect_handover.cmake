# cmake -DCOMMAND=a;b -P expect_handover.cmake
# Runs the handover example and fails unless it exits with status 0 after its three
# lines, the call answered during the close, and its last line, in that order.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err TIMEOUT 60)
string(REPLACE "\r" "" out "${out}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status ${status}, not 0; output:\n${out}\nstandard error:\n${err}")
endif()
set(said "the window said 42\n")
if(NOT out MATCHES "^${said}${said}${said}(${said})*asked during the close: [0-9]+ lines\nclosed: the worker has stopped\n$")
  message(FATAL_ERROR "unexpected output:\n${out}\nstandard error:\n${err}")
endif()
message(STATUS "handover: ${out}")
