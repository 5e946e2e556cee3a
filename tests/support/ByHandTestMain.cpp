// The main of tests without Qt: the thread running the tests is the UI thread, and it
// serves the program's procedure list by hand (CheckSynchronize, WaitFor).
#include <gtest/gtest.h>

#include "threads/ProcedureList.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  tolvane::TProcedureList::Instance().ServeByHand();
  return RUN_ALL_TESTS();
}
