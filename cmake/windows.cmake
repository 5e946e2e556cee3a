# What a build for Windows adds: how its programs link and run under Wine, and what the
# program's executable carries (manifest, version resource, icon).

if(TOLVANE_QT)
  # Qt's DLLs bring the C++ runtime's DLLs along, so every binary shares them; the tests
  # find both under Wine through WINEPATH. The runtime's DLLs are copied into a folder of
  # their own: MinGW's folders hold other DLLs too (a zlib1.dll of this architecture, which
  # Wine's own processes of the other one would pick up and fail on).
  get_target_property(tolvane_qtcore Qt6::Core IMPORTED_LOCATION_RELEASE)
  get_filename_component(tolvane_qt_bin "${tolvane_qtcore}" DIRECTORY)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    set(TOLVANE_LIBGCC_DLL libgcc_s_dw2-1.dll)
  else()
    set(TOLVANE_LIBGCC_DLL libgcc_s_seh-1.dll)
  endif()
  set(tolvane_runtime_dlls ${CMAKE_BINARY_DIR}/wine-dlls)
  file(MAKE_DIRECTORY ${tolvane_runtime_dlls})
  foreach(dll libstdc++-6.dll libwinpthread-1.dll ${TOLVANE_LIBGCC_DLL} libssp-0.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${dll}")
    endif()
    file(COPY ${dll_path} DESTINATION ${tolvane_runtime_dlls})
  endforeach()
  set(tolvane_wine_path "${tolvane_qt_bin}:${tolvane_runtime_dlls}")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run ${CMAKE_SYSTEM_PROCESSOR}
                                    ${CMAKE_BINARY_DIR}/wineprefix --path=${tolvane_wine_path})
else()
  # The C++ runtime and winpthreads linked in: the binaries run without MinGW's DLLs on
  # Wine's path.
  add_link_options(-static)
endif()

# tolvane_windows_program(target): a GUI program (no console window opens) with the
# application manifest, the version resource and the icon made from data/tolvane.svg.
function(tolvane_windows_program target)
  find_program(TOLVANE_CONVERT convert REQUIRED)
  find_program(TOLVANE_RSVG rsvg-convert REQUIRED)
  find_program(TOLVANE_ICON_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows)
  set(icon ${dir}/tolvane.ico)
  set(svg ${PROJECT_SOURCE_DIR}/data/tolvane.svg)
  # Each frame drawn from the SVG at its own size, not scaled down from a larger one.
  set(frames)
  set(render COMMAND ${CMAKE_COMMAND} -E make_directory ${dir})
  foreach(size 16 24 32 48 64 256)
    list(APPEND frames ${dir}/icon-${size}.png)
    list(APPEND render COMMAND ${TOLVANE_RSVG} -w ${size} -h ${size} -o ${dir}/icon-${size}.png ${svg})
  endforeach()
  list(REMOVE_AT frames -1)
  add_custom_command(
    OUTPUT ${icon}
    ${render}
    COMMAND ${TOLVANE_CONVERT} ${frames} ${dir}/icon-small.ico
    COMMAND ${TOLVANE_ICON_PYTHON} ${PROJECT_SOURCE_DIR}/data/windows/make_icon.py
            ${dir}/icon-small.ico ${dir}/icon-256.png ${icon}
    DEPENDS ${svg} ${PROJECT_SOURCE_DIR}/data/windows/make_icon.py
    COMMENT "Making the program's icon from data/tolvane.svg"
    VERBATIM)
  string(REPLACE "." "," TOLVANE_VERSION_COMMAS "${PROJECT_VERSION}")
  configure_file(${PROJECT_SOURCE_DIR}/data/windows/tolvane.manifest.in ${dir}/tolvane.manifest @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/data/windows/tolvane.rc.in ${dir}/tolvane.rc @ONLY)
  set_source_files_properties(${dir}/tolvane.rc PROPERTIES OBJECT_DEPENDS
                              "${icon};${dir}/tolvane.manifest")
  target_sources(${target} PRIVATE ${dir}/tolvane.rc)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
  # What the program needs, Windows 10, rather than binutils' 4.0 and 5.2: Windows will not
  # start it on an older system, and says why.
  target_link_options(${target} PRIVATE -Wl,--major-os-version,10 -Wl,--minor-os-version,0
                      -Wl,--major-subsystem-version,10 -Wl,--minor-subsystem-version,0)
endfunction()
