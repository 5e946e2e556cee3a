# The Windows section of scripts/bench (bench/run_bench_windows.py) measures the program
# under Wine beside the Qt-written peer and a bare Qt window, built here for Windows as they
# are for Linux: the peer's layout is the program's own, with Qt's widgets in place of the
# promoted ones. Google Benchmark and X11 are not needed.
file(READ ${PROJECT_SOURCE_DIR}/ui/uFrmMain.ui peer_form)
string(REGEX REPLACE "<customwidgets>.*</customwidgets>" "" peer_form "${peer_form}")
string(REPLACE "tolvane::TMemo" "QPlainTextEdit" peer_form "${peer_form}")
string(REPLACE "tolvane::TStringGrid" "QTableWidget" peer_form "${peer_form}")
string(REPLACE "tolvane::TButton" "QPushButton" peer_form "${peer_form}")
string(REPLACE "TFrmMain" "PeerWindow" peer_form "${peer_form}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/peer_ui/PeerWindow.ui CONTENT "${peer_form}"
     @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                       ${PROJECT_SOURCE_DIR}/ui/uFrmMain.ui)
add_library(qt_peer_window STATIC PeerWindow.cpp PeerCountThread.cpp)
target_include_directories(qt_peer_window PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qt_peer_window PUBLIC Qt6::Widgets PRIVATE tolvane::warnings)
target_compile_definitions(qt_peer_window PRIVATE QT_NO_CAST_FROM_ASCII)
set_target_properties(qt_peer_window PROPERTIES AUTOUIC_SEARCH_PATHS
                                                ${CMAKE_CURRENT_BINARY_DIR}/peer_ui)
# GUI programs, as the program is: no console window, the same start.
qt_add_executable(qt_peer WIN32 QtPeerMain.cpp)
target_link_libraries(qt_peer PRIVATE qt_peer_window tolvane::warnings)

# The bare window, with --sleeper a thread sleeping 10 ms beside it (--handover is Linux's).
qt_add_executable(bare_window WIN32 BareWindow.cpp)
target_link_libraries(bare_window PRIVATE Qt6::Widgets tolvane::warnings)
target_compile_definitions(bare_window PRIVATE QT_NO_CAST_FROM_ASCII)
