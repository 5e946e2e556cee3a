// qt_peer: the program's window and worker written the obvious way with Qt alone (see
// PeerWindow.h), started as a user starts the program.

#include <QApplication>

#include "PeerWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  PeerWindow window;
  window.show();
  return app.exec();
}
