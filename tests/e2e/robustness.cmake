# The program ended by the session, a randomised soak, and whole-program checks that need
# no sanitizer (valgrind, hardening). Included from CMakeLists.txt in this folder.

set(e2e_dir ${CMAKE_CURRENT_LIST_DIR})

foreach(case sigterm-during-count sigint-at-rest sighup-at-done sighup-under-nohup)
  add_test(NAME e2e.signal.${case}
           COMMAND ${TOLVANE_E2E_PYTHON} ${e2e_dir}/signals_e2e.py $<TARGET_FILE:tolvane>
                   ${shots}/signals/${case} ${case})
  set_tests_properties(e2e.signal.${case} PROPERTIES
    LABELS "e2e;signal"
    TIMEOUT 300
    ENVIRONMENT "TOLVANE_E2E_PYTHON=${TOLVANE_E2E_PYTHON}")
endforeach()

# A short soak with a fresh seed each time (printed, so a failure replays); the long one
# is scripts/soak on its own.
if(TOLVANE_RELEASE_CHECKS OR TOLVANE_SANITIZE STREQUAL "address-undefined")
  add_test(NAME soak.10 COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/soak 10)
  set_tests_properties(soak.10 PROPERTIES
    LABELS soak
    TIMEOUT 600
    ENVIRONMENT "TOLVANE_SOAK_PROGRAM=$<TARGET_FILE:tolvane>;TOLVANE_SOAK_OUTDIR=${shots}/soak;TOLVANE_SOAK_JOBS=5")
endif()

if(TOLVANE_RELEASE_CHECKS)
  find_program(TOLVANE_VALGRIND valgrind REQUIRED)
  add_test(NAME valgrind.memcheck
           COMMAND ${TOLVANE_E2E_PYTHON} ${e2e_dir}/valgrind_e2e.py $<TARGET_FILE:tolvane>
                   ${shots}/valgrind ${PROJECT_SOURCE_DIR}/tests/suppressions/valgrind.supp)
  set_tests_properties(valgrind.memcheck PROPERTIES
    LABELS "e2e;valgrind"
    TIMEOUT 900
    ENVIRONMENT "TOLVANE_E2E_PYTHON=${TOLVANE_E2E_PYTHON}")

  # Debian's standard set has no control-flow protection on bookworm, so that one check
  # is left out.
  find_program(TOLVANE_HARDENING_CHECK hardening-check REQUIRED)
  add_test(NAME hardening.release
           COMMAND ${TOLVANE_HARDENING_CHECK} --nocfprotection $<TARGET_FILE:tolvane>)
  set_tests_properties(hardening.release PROPERTIES LABELS hardening TIMEOUT 60)
endif()
