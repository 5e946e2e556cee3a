# The window's icon, built into the program from data/tolvane.svg: one PNG per size under
# the resource folder :/tolvane/icons, so that showing it needs no icon theme and no SVG
# plugin at run time (the task bar of a desktop without the package reads it from the
# window).
find_program(TOLVANE_RSVG_CONVERT rsvg-convert REQUIRED)
set(tolvane_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(tolvane_icons "")
foreach(size 16 22 24 32 48 64 128)
  set(png ${tolvane_icon_dir}/tolvane-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tolvane_icon_dir}
    COMMAND ${TOLVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${png}
            ${CMAKE_CURRENT_LIST_DIR}/tolvane.svg
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tolvane.svg
    COMMENT "Making the window's ${size}x${size} icon from data/tolvane.svg"
    VERBATIM)
  list(APPEND tolvane_icons ${png})
endforeach()
qt_add_resources(tolvane tolvane_icons PREFIX /tolvane/icons BASE ${tolvane_icon_dir}
                 FILES ${tolvane_icons})
