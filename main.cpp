#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>
#include <vector>

#include "forms/TApplication.h"
#include "threads/TraceOption.h"
#include "uFrmMain.h"

namespace {

// Exit status for a command line the program cannot run with, and for a missing display.
constexpr int kUsageError = 2;

// What the command line asks for. Qt's options stay in argv for the application object.
struct Options {
  bool platformGiven = false;  // Qt's -platform
  QString display;             // Qt's -display
  QString traceFile;           // --trace FILE: record every cross-thread call into FILE
};

// Qt's own options (QGuiApplication, QApplication, the xcb plugin). The parser accepts them
// so that they are not reported as unknown; QApplication acts on them later.
struct QtOption {
  const char* name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},      {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},
    {"qmljsdebugger", true}, {"qwindowgeometry", true},
    {"geometry", true},      {"qwindowicon", true},
    {"icon", true},          {"qwindowtitle", true},
    {"title", true},         {"session", true},
    {"display", true},       {"name", true},
    {"style", true},         {"stylesheet", true},
    {"reverse", false},      {"widgetcount", false},
    {"sync", false},         {"nograb", false},
    {"dograb", false},
};

void printTo(FILE* stream, const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stream);
  std::fflush(stream);
}

// Parses the command line before anything needs a display. Returns the options to run
// with, or the exit status once the command line has been answered or rejected.
std::variant<Options, int> parseCommandLine(int argc, char** argv) {
  // The help text names the program as it was called, which Qt takes from a core
  // application; the copy of argv keeps Qt's options in place for the real one.
  std::vector<char*> argvCopy(argv, argv + argc);
  int argcCopy = argc;
  QCoreApplication core(argcCopy, argvCopy.data());

  QCommandLineParser parser;
  // Qt's options are single-dash words (-platform xcb), not bundles of letters.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(QStringLiteral(
      "A worker thread that asks its window for data: press the button, and the worker\n"
      "counts 1 + ... + N for each row of the table and writes the sums back.\n"
      "Qt's own options (-platform NAME, -style NAME, -reverse, ...) work as in any Qt "
      "program."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Displays this help and exits."));
  parser.addOption(help);
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption trace(
      QStringLiteral("trace"),
      QStringLiteral("Records every call between the worker and the UI thread into FILE, "
                     "written in the Chrome trace event format when the program ends."),
      QStringLiteral("FILE"));
  parser.addOption(trace);
  for (const QtOption& qt : kQtOptions) {
    QCommandLineOption option(QString::fromLatin1(qt.name));
    if (qt.takesValue) option.setValueName(QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }

  const auto usageError = [&parser](const QString& what) {
    printTo(stderr, QStringLiteral("tolvane: %1\n").arg(what) + parser.helpText());
    return kUsageError;
  };
  if (!parser.parse(core.arguments())) return usageError(parser.errorText());
  if (parser.isSet(help)) {
    printTo(stdout, parser.helpText());
    return EXIT_SUCCESS;
  }
  if (parser.isSet(version)) {
    printTo(stdout, QStringLiteral("tolvane %1\n").arg(QStringLiteral(TOLVANE_VERSION)));
    return EXIT_SUCCESS;
  }
  if (const QStringList stray = parser.positionalArguments(); !stray.isEmpty()) {
    return usageError(QStringLiteral("unexpected argument '%1'").arg(stray.constFirst()));
  }
  Options options;
  options.platformGiven = parser.isSet(QStringLiteral("platform"));
  options.display = parser.value(QStringLiteral("display"));
  options.traceFile = parser.value(trace);
  return options;
}

QString noDisplayMessage(const Options& options) {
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
             "tolvane: %1; the window needs an X11 or Wayland display (without a "
             "desktop, run it under Xvfb: xvfb-run -a tolvane)\n")
      .arg(what);
}

// A platform chosen on purpose (offscreen, vnc, ...) decides for itself what it needs.
bool displayMissing(const Options& options) {
  if (options.platformGiven || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return false;
  return options.display.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY") &&
         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// While the application object starts its platform plugin, a fatal message means no
// usable display (DISPLAY names a server that is not there): Qt would abort. Both are set
// before the handler is installed and not changed after.
QtMessageHandler gQtHandler = nullptr;
QString gNoDisplayMessage;
void startupMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  gQtHandler(type, context, message);
  if (type != QtFatalMsg) return;
  printTo(stderr, gNoDisplayMessage);
  std::_Exit(kUsageError);
}

void setApplicationIdentity() {
  QCoreApplication::setApplicationName(QStringLiteral("tolvane"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
  // Matches the desktop entry, so a task bar finds the program's name and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral(TOLVANE_APP_ID));
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  gNoDisplayMessage = noDisplayMessage(options);
  if (displayMissing(options)) {
    printTo(stderr, gNoDisplayMessage);
    return kUsageError;
  }
  if (!options.traceFile.isEmpty() && !tolvane::TraceOption(options.traceFile.toStdString())) {
    return kUsageError;
  }
  gQtHandler = qInstallMessageHandler(startupMessageHandler);

  using tolvane::Application;
  try {
    Application.Initialize(argc, argv);
    qInstallMessageHandler(gQtHandler);
    setApplicationIdentity();
    Application.MainFormOnTaskBar = true;
    Application.CreateForm(FrmMain);
    Application.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane: %s\n", e.what());
    Application.Shutdown();
    return 1;
  }
  return tolvane::TraceFinish();
}
