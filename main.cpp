#include "forms/TApplication.h"
#include "uFrmMain.h"

int main(int argc, char** argv) {
  using tolvane::Application;
  Application.Initialize(argc, argv);
  Application.MainFormOnTaskBar = true;
  Application.CreateForm(FrmMain);
  Application.Run();
  return 0;
}
