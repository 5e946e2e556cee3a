// The start on Windows: the desktop is always there, and a window program has no console
// of its own.
#include <windows.h>

#include <cstdio>

#include "cli/sys/CommandLineSys.h"

namespace {

// A handle the program was given (a file, a pipe, Wine's Linux descriptor) is kept.
bool hasOwn(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

// A window program without a console has no standard handles, and Windows gives no file
// one of their places: AttachParentConsole gives them.
void OpenStandardStreams() {}

void AttachParentConsole() {
  const bool ownOut = hasOwn(STD_OUTPUT_HANDLE);
  const bool ownErr = hasOwn(STD_ERROR_HANDLE);
  // Attached, the program also gets the console's Ctrl+C, Ctrl+Break and close.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!ownOut) std::freopen("CONOUT$", "w", stdout);
  if (!ownErr) std::freopen("CONOUT$", "w", stderr);
}

QString NoDisplayMessage(const TOptions&) {
  return QStringLiteral("%1: cannot open the window system (Qt's platform plugin did not start)\n")
      .arg(QString::fromLatin1(kProgramName));
}

bool DisplayNamed(const TOptions&) {
  return true;
}

// Windows names are UTF-16, and Qt reads the command line whole; argv has them in the
// ANSI code page, which loses every character it cannot show. The trace file takes UTF-8.
std::string TraceFileName(const QStringList&, int, char**, const QString& file) {
  return file.toStdString();
}
