/*
 * Starts the program in stages, from command line and display check through trace and Qt to the
 * main form's loop; a start that ends early returns before Qt exists.
 */
#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include "cli/CommandLine.h"
#include "forms/TApplication.h"
#include "trace/TraceOption.h"
#include "uFrmMain.h"

int main(int argc, char** argv) {
  OpenStandardStreams();
  const auto parsed = ParseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const TOptions& options = std::get<TOptions>(parsed);
  if (!DisplayMayBeThere(options)) return kUsageError;
  if (!options.traceFile.empty() && !TraceOption(options.traceFile)) {
    return kUsageError;
  }

  using tolvane::Application;
  try {
    BeginDisplayStartup(options, &TraceDiscard);
    Application.Initialize(argc, argv);
    EndDisplayStartup();
    SetApplicationIdentity();
    Application.SetIcon(QStringLiteral(":/tolvane/icons"));
    TraceStart();
    // The display going away ends the process at once; the trace is finished there.
    Application.SetOnEndWithoutCleanup(&TraceEndEarly);
    Application.MainFormOnTaskBar = true;
    Application.CreateForm(FrmMain);
    Application.Run();
  } catch (const std::exception& e) {
    PrintMessage(stderr, std::string(kProgramName) + ": " + e.what() + '\n');
    // An exception skips the Shutdown inside Run, so OnDestroy runs from here, even for a form
    // whose OnCreate threw.
    Application.Shutdown();
    TraceEndEarly();
    return 1;
  }
  // Run has already ended the forms and Qt; the trace's result becomes the exit status.
  return TraceFinish();
}
