#include "forms/TApplication.h"
#include "threads/TraceOption.h"
#include "uFrmMain.h"

int main(int argc, char** argv) {
  using tolvane::Application;
  if (const int status = tolvane::TraceArgument(argc, argv)) return status;
  Application.Initialize(argc, argv);
  Application.MainFormOnTaskBar = true;
  Application.CreateForm(FrmMain);
  Application.Run();
  return tolvane::TraceFinish();
}
