#pragma once

#include <QString>
#include <QStringList>
#include <string>

#include "cli/CommandLine.h"

// What the start differs in per system: CommandLine_linux.cpp, CommandLine_win.cpp.

// Gives standard output and standard error the console the program was started from,
// where the system starts a window program without one (Windows); a stream already
// redirected stays where it goes. Once, before anything is printed.
void AttachParentConsole();

// Whether the options or the environment name a display (or a platform) to open.
bool DisplayNamed(const TOptions& options);

// The line (with its newline) for a display that cannot be opened.
QString NoDisplayMessage(const TOptions& options);

// --trace FILE's name as the trace file takes it (TraceFile.h), from what Qt parsed (file)
// and the raw arguments.
std::string TraceFileName(const QStringList& arguments, int argc, char** argv, const QString& file);
