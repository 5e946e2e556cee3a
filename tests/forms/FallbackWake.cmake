# add_fallback_wake_run(target LABELS ...): the tests of an add_app_test QT target once
# more with the portable wake (TOLVANE_WAKE=qt, a posted call instead of the eventfd),
# named wake-qt.<test>, so that the wake a port would use is tested on Linux too.
function(add_fallback_wake_run name)
  cmake_parse_arguments(W "" "" "LABELS" ${ARGN})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX wake-qt.
    TEST_LIST ${name}_WAKE_QT_TESTS
    PROPERTIES TIMEOUT 300)
  # As in add_app_test: the lists go through a file CTest reads after discovery.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_wake_qt_properties.cmake)
  file(WRITE ${props_file} "if(${name}_WAKE_QT_TESTS)
  set_tests_properties(\${${name}_WAKE_QT_TESTS} PROPERTIES
    LABELS [==[${W_LABELS};wake-qt]==]
    ENVIRONMENT [==[QT_QPA_PLATFORM=offscreen;XDG_RUNTIME_DIR=${TOLVANE_TEST_RUNTIME_DIR};TOLVANE_WAKE=qt]==]
    TIMEOUT 300)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()
