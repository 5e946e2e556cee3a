#pragma once

#include <QString>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

// The program's name, as it names itself in every message and to Qt.
inline constexpr char kProgramName[] = TOLVANE_NAME;

// Exit status for a command line the program cannot run with, and for a missing display.
inline constexpr int kUsageError = 2;

// First thing in main: any of standard input, output and error that is closed is opened on
// the null device, so that no file the program opens later takes its number.
void OpenStandardStreams();

// What the command line asks for. Qt's options stay in argv for the application object.
struct TOptions {
  bool platformGiven = false;  // Qt's -platform
  QString display;             // Qt's -display
  std::string
      traceFile;  // --trace FILE, its bytes as given: record every cross-thread call into FILE
};

// Parses the command line before anything needs a display. Returns the options to run
// with, or the exit status once the command line has been answered (0; 1 when standard
// output cannot take the answer) or rejected (kUsageError).
std::variant<TOptions, int> ParseCommandLine(int argc, char** argv);

// Whether a display may be there to open; false after saying why on standard error.
// A platform chosen on purpose (offscreen, vnc, ...) decides for itself what it needs.
bool DisplayMayBeThere(const TOptions& options);

// From Begin to End, a fatal message from Qt (while the application object starts its
// platform plugin: DISPLAY names a server that is not there) ends the program with the
// no-display line and kUsageError instead of Qt's abort, after running onFatal; where Qt
// found no plugin of the name asked for (-platform bogus), the line names that plugin.
void BeginDisplayStartup(const TOptions& options, void (*onFatal)());
void EndDisplayStartup();

// The application's name, version and desktop entry, as Qt reports them.
void SetApplicationIdentity();

// Any thread: writes text, whole lines, for the user on standard output (an answer) or
// standard error (an error); returns whether all of it got there (errno says why not).
// The bytes are written as given on Linux; on Windows they are UTF-8, and a console gets
// them as UTF-16, a redirected stream as UTF-8. A Windows program that has neither a
// console nor a redirected stream shows what it wrote in one message box as it exits
// (as information, or as an error once anything went to standard error).
bool PrintMessage(FILE* stream, std::string_view text);
bool PrintMessage(FILE* stream, const QString& text);
