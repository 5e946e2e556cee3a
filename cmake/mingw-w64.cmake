# Cross build for Windows with Debian's MinGW-w64 (posix thread model, so std::thread and
# std::mutex work): x86-64 by default, 32-bit x86 with -DTOLVANE_WINDOWS_ARCH=i686. The
# tests run under Wine: wine64 for x86-64, Wine's 32-bit half for i686 (cmake/wine-run).
set(TOLVANE_WINDOWS_ARCH x86_64 CACHE STRING "Windows architecture: x86_64 or i686")
set_property(CACHE TOLVANE_WINDOWS_ARCH PROPERTY STRINGS x86_64 i686)
if(NOT TOLVANE_WINDOWS_ARCH MATCHES "^(x86_64|i686)$")
  message(FATAL_ERROR "TOLVANE_WINDOWS_ARCH is ${TOLVANE_WINDOWS_ARCH}, not x86_64 or i686")
endif()
# try_compile reads this file again in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WINDOWS_ARCH)
set(TOLVANE_WINDOWS_TRIPLE ${TOLVANE_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TOLVANE_WINDOWS_ARCH})
set(CMAKE_C_COMPILER ${TOLVANE_WINDOWS_TRIPLE}-gcc-posix)  # GoogleTest enables C too
set(CMAKE_CXX_COMPILER ${TOLVANE_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_WINDOWS_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVANE_WINDOWS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A Qt for Windows (scripts/lib/qt-windows.sh) runs its build tools from the Linux Qt.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# The tests run under Wine, in a prefix of their own in the build tree (cmake/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${TOLVANE_WINDOWS_ARCH}
                                  ${CMAKE_BINARY_DIR}/wineprefix)
