# The Windows section of scripts/bench (bench/run_bench_windows.py) measures the program
# under Wine beside the Qt-written peer and a bare Qt window, built here for Windows as they
# are for Linux. Google Benchmark and X11 are not needed.
include(${CMAKE_CURRENT_SOURCE_DIR}/PeerWindow.cmake)

# GUI programs, as the program is: no console window, the same start.
qt_add_executable(qt_peer WIN32 QtPeerMain.cpp)
target_link_libraries(qt_peer PRIVATE qt_peer_window tolvane::warnings)

# The bare window, with --sleeper a thread sleeping 10 ms beside it (--handover is Linux's).
qt_add_executable(bare_window WIN32 BareWindow.cpp)
target_link_libraries(bare_window PRIVATE Qt6::Widgets tolvane::warnings)
target_compile_definitions(bare_window PRIVATE QT_NO_CAST_FROM_ASCII)
