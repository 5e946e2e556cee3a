# The peer a user would otherwise write: the same window and worker with Qt alone, as a
# library for the Linux and the Windows benchmarks. Its layout is the program's own, with
# Qt's widgets in place of the promoted ones.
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
# AUTOUIC finds the form through its search path. Listed as a source, a form in the build
# tree is declared as an output of every target in this folder, which breaks a build
# folder outside the checkout ("multiple rules generate ... ui_PeerWindow.h").
add_library(qt_peer_window STATIC PeerWindow.cpp PeerCountThread.cpp FormFont.h)
target_include_directories(qt_peer_window PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qt_peer_window PUBLIC Qt6::Widgets PRIVATE tolvane::warnings)
target_compile_definitions(qt_peer_window PRIVATE QT_NO_CAST_FROM_ASCII)
set_target_properties(qt_peer_window PROPERTIES AUTOUIC_SEARCH_PATHS
                                                ${CMAKE_CURRENT_BINARY_DIR}/peer_ui)
