// The start on Linux: an X11 or Wayland display is needed, and looked for before Qt.
#include <fcntl.h>
#include <unistd.h>

#include <QStringList>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/sys/CommandLineSys.h"

void OpenStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is fd.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void AttachParentConsole() {}

QString NoDisplayMessage(const TOptions& options) {
  QStringList given;
  if (!options.display.isEmpty()) given << QStringLiteral("-display ") + options.display;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const QString value = qEnvironmentVariable(name); !value.isEmpty()) {
      given << QString::fromLatin1(name) + u'=' + value;
    }
  }
  const QString what =
      given.isEmpty() ? QStringLiteral("no display: neither DISPLAY nor WAYLAND_DISPLAY is set")
                      : QStringLiteral("cannot open the display (%1)").arg(given.join(u' '));
  return QStringLiteral(
             "%1: %2; the window needs an X11 or Wayland display (without a "
             "desktop, run it under Xvfb: xvfb-run -a %1)\n")
      .arg(QString::fromLatin1(kProgramName), what);
}

bool DisplayNamed(const TOptions& options) {
  if (options.platformGiven || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
  return !options.display.isEmpty() || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Linux names are bytes. FILE as argv holds it (as Qt left it, one word per argument): decoding
// turns a byte that is not UTF-8 into U+FFFD, which names another file. The last place that gives
// the parser's value is the one it took.
std::string TraceFileName(const QStringList& arguments, int argc, char** argv,
                          const QString& file) {
  std::string bytes = file.toLocal8Bit().toStdString();
  if (arguments.size() != argc) return bytes;  // Qt took some for itself: no telling which
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if ((a == QLatin1String("--trace") || a == QLatin1String("-trace")) &&
        i + 1 < arguments.size() && arguments[i + 1] == file) {
      bytes = argv[i + 1];
    } else if (a == QLatin1String("--trace=") + file || a == QLatin1String("-trace=") + file) {
      bytes = std::strchr(argv[i], '=') + 1;
    }
  }
  return bytes;
}

bool PrintMessage(FILE* stream, std::string_view text) {
  errno = 0;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

bool PrintMessage(FILE* stream, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return PrintMessage(stream, std::string_view(bytes.constData(), bytes.size()));
}
