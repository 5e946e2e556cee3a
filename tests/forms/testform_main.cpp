// Shows the test form on its own, for screenshots; no part of the program.
#include "TestForm.h"
#include "forms/TApplication.h"

int main(int argc, char** argv) {
  using tolvane::Application;
  Application.Initialize(argc, argv);
  Application.MainFormOnTaskBar = true;
  testforms::TTestForm* form = nullptr;
  Application.CreateForm(form);
  form->memLog->Lines.Add("N:100");
  form->memLog->Lines.Add("N的累加和为:5050");
  form->sgGrid->Cells(2, 1) = "5050";
  Application.Run();
  return 0;
}
