#include "cli/CommandLine.h"

#include "cli/sys/CommandLineSys.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QStringList>
#include <QtGlobal>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const QString kName = QString::fromLatin1(kProgramName);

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

// Returns whether the whole text reached the stream.
bool printTo(FILE* stream, const QString& text) {
  return PrintMessage(stream, text);
}

// An answer on standard output that cannot be written is a failure, as for any tool
// (`--version > /dev/full`).
int answer(const QString& text) {
  if (printTo(stdout, text)) return EXIT_SUCCESS;
  const int error = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kProgramName,
               std::strerror(error));
  return EXIT_FAILURE;
}

// Set before the startup handler is installed and not changed while it is.
QtMessageHandler gQtHandler = nullptr;
QString gNoDisplayMessage;
void (*gOnFatal)() = nullptr;
std::atomic<bool> gStarting{false};

// What Qt said of the platform plugins it tried, during the startup.
std::mutex gPluginsMutex;
QStringList gMissingPlatforms;  // asked for, and no plugin of that name is there
bool gPlatformFailed = false;   // one is there and did not start (no display)

// Qt's own warnings before its fatal message.
void notePlatform(const QString& message) {
  static const QLatin1String kNotFound("Could not find the Qt platform plugin \"");
  static const QLatin1String kFailed("Could not load the Qt platform plugin \"");
  std::lock_guard lock(gPluginsMutex);
  if (message.startsWith(kFailed)) gPlatformFailed = true;
  if (!message.startsWith(kNotFound)) return;
  const qsizetype end = message.indexOf(u'"', kNotFound.size());
  if (end > 0) gMissingPlatforms << message.mid(kNotFound.size(), end - kNotFound.size());
}

// Why the startup failed: no plugin of the name asked for, or else no display.
QString startupFailure() {
  std::lock_guard lock(gPluginsMutex);
  if (gMissingPlatforms.isEmpty() || gPlatformFailed) return gNoDisplayMessage;
  return QStringLiteral(
             "%1: cannot load Qt's platform plugin \"%2\": there is none of that name (Qt's "
             "lines above list the ones there are)\n")
      .arg(kName, gMissingPlatforms.join(QLatin1String("\", \"")));
}

// Stays installed after the startup, passing every message on: the application puts its
// own handler over it as soon as the display is open, and hands messages down to it.
void startupMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  gQtHandler(type, context, message);
  if (!gStarting.load()) return;
  if (type != QtFatalMsg) {
    notePlatform(message);
    return;
  }
  if (gOnFatal) gOnFatal();
  printTo(stderr, startupFailure());
  std::_Exit(kUsageError);
}

}  // namespace

std::variant<TOptions, int> ParseCommandLine(int argc, char** argv) {
  AttachParentConsole();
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
                     "written in the Chrome trace event format as the program runs."),
      QStringLiteral("FILE"));
  parser.addOption(trace);
  for (const QtOption& qt : kQtOptions) {
    QCommandLineOption option(QString::fromLatin1(qt.name));
    if (qt.takesValue) option.setValueName(QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }

  const auto usageError = [&parser](const QString& what) {
    printTo(stderr, QStringLiteral("%1: %2\n").arg(kName, what) + parser.helpText());
    return kUsageError;
  };
  if (!parser.parse(core.arguments())) return usageError(parser.errorText());
  if (parser.isSet(help)) return answer(parser.helpText());
  if (parser.isSet(version)) {
    return answer(QStringLiteral("%1 %2\n").arg(kName, QStringLiteral(TOLVANE_VERSION)));
  }
  if (const QStringList stray = parser.positionalArguments(); !stray.isEmpty()) {
    return usageError(QStringLiteral("unexpected argument '%1'").arg(stray.constFirst()));
  }
  TOptions options;
  options.platformGiven = parser.isSet(QStringLiteral("platform"));
  options.display = parser.value(QStringLiteral("display"));
  if (parser.isSet(trace)) {
    const QString file = parser.value(trace);
    if (file.isEmpty()) return usageError(QStringLiteral("empty file name after '--trace'"));
    options.traceFile = TraceFileName(core.arguments(), argcCopy, argvCopy.data(), file);
  }
  return options;
}

bool DisplayMayBeThere(const TOptions& options) {
  if (DisplayNamed(options)) return true;
  printTo(stderr, NoDisplayMessage(options));
  return false;
}

void BeginDisplayStartup(const TOptions& options, void (*onFatal)()) {
  gNoDisplayMessage = NoDisplayMessage(options);
  gOnFatal = onFatal;
  gStarting.store(true);
  gQtHandler = qInstallMessageHandler(startupMessageHandler);
}

void EndDisplayStartup() {
  gStarting.store(false);
}

void SetApplicationIdentity() {
  QCoreApplication::setApplicationName(kName);
  QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
  // Matches the desktop entry, so a task bar finds the program's name and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral(TOLVANE_APP_ID));
}
