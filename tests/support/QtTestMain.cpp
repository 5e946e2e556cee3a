// The main of tests that need Qt: the application object is initialised once, on the
// offscreen platform unless the environment picks another, and shut down at the end.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include "forms/TApplication.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  }
  testing::InitGoogleTest(&argc, argv);
  tolvane::Application.Initialize(argc, argv);
  const int result = RUN_ALL_TESTS();
  tolvane::Application.Shutdown();
  return result;
}
