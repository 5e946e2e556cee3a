# add_wake_run(target PREFIX NAME SETTING VAR=VALUE LABELS ...): the tests of an
# add_app_test QT target once more with one more environment setting, named NAME.<test>
# and labelled NAME, so that a wake the default run does not use is tested too.
function(add_wake_run name)
  cmake_parse_arguments(W "" "PREFIX;SETTING" "LABELS" ${ARGN})
  string(MAKE_C_IDENTIFIER ${W_PREFIX} list)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX ${W_PREFIX}.
    TEST_LIST ${name}_${list}_TESTS
    PROPERTIES TIMEOUT 300)
  # As in add_app_test: the lists go through a file CTest reads after discovery.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_${list}_properties.cmake)
  file(WRITE ${props_file} "if(${name}_${list}_TESTS)
  set_tests_properties(\${${name}_${list}_TESTS} PROPERTIES
    LABELS [==[${W_LABELS};${W_PREFIX}]==]
    ENVIRONMENT [==[QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${TOLVANE_TEST_RUNTIME_DIR};${W_SETTING}]==]
    TIMEOUT 300)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# The portable wake (TOLVANE_WAKE=qt, a posted call instead of the eventfd), named
# wake-qt.<test>: the wake a port would use.
function(add_fallback_wake_run name)
  cmake_parse_arguments(W "" "" "LABELS" ${ARGN})
  add_wake_run(${name} PREFIX wake-qt SETTING TOLVANE_WAKE=qt LABELS ${W_LABELS})
endfunction()

# Qt's own event dispatcher (QT_NO_GLIB=1), named wake-qt-dispatcher.<test>: the system's
# wake is then the posted call, under an event loop that is not glib's.
function(add_qt_dispatcher_wake_run name)
  cmake_parse_arguments(W "" "" "LABELS" ${ARGN})
  add_wake_run(${name} PREFIX wake-qt-dispatcher SETTING QT_NO_GLIB=1 LABELS ${W_LABELS})
endfunction()
