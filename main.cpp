#include <cstdio>
#include <exception>

#include "forms/TApplication.h"
#include "uFrmMain.h"

int main(int argc, char** argv) {
  using tolvane::Application;
  try {
    Application.Initialize(argc, argv);
    Application.MainFormOnTaskBar = true;
    Application.CreateForm(FrmMain);
    Application.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane: %s\n", e.what());
    Application.Shutdown();
    return 1;
  }
  return 0;
}
