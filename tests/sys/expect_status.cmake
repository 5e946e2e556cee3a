# cmake -DCOMMAND=a;b;c -DSTATUS=N -DSTDERR=REGEX -P expect_status.cmake
# Runs COMMAND and fails unless it exits with STATUS and its standard error matches REGEX.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${status}, not ${STATUS}; standard error:\n${err}")
endif()
if(NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "standard error does not match '${STDERR}':\n${err}")
endif()
