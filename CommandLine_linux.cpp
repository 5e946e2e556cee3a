// The start on Linux: an X11 or Wayland display is needed, and looked for before Qt.
#include <QStringList>
#include <QtGlobal>
#include <cstdio>

#include "CommandLineSys.h"

// Checks by settings alone whether a window could open, without connecting to anything, and builds
// the stderr line for when it could not.
void AttachParentConsole() {}

QString NoDisplayMessage(const TOptions& options) {
  QStringList given;
  if (!options.display.isEmpty()) given << QStringLiteral("-display ") + options.display;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const QString value = qEnvironmentVariable(name); !value.isEmpty()) {
      given << QString::fromLatin1(name) + u'=' + value;
    }
  }
  // DisplayMayBeThere gets here only with nothing given; otherwise DISPLAY=:5 alone yields "cannot
  // open the display (DISPLAY=:5)".
  const QString what =
      given.isEmpty() ? QStringLiteral("no display: neither DISPLAY nor WAYLAND_DISPLAY is set")
                      : QStringLiteral("cannot open the display (%1)").arg(given.join(u' '));
  // Both values go in through one arg call, so a %1 inside a display name is not substituted
  // again.
  return QStringLiteral(
             "%1: %2; the window needs an X11 or Wayland display (without a "
             "desktop, run it under Xvfb: xvfb-run -a %1)\n")
      .arg(QString::fromLatin1(kProgramName), what);
}

bool DisplayMayBeThere(const TOptions& options) {
  // An explicitly chosen platform, such as offscreen, may need no display, so it skips the check.
  if (options.platformGiven || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
  if (!options.display.isEmpty() || !qEnvironmentVariableIsEmpty("DISPLAY") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    return true;
  }
  std::fputs(NoDisplayMessage(options).toLocal8Bit().constData(), stderr);
  return false;
}
