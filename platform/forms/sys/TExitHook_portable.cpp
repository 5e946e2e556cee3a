// A port's fallback with the C++ library only: atexit, which cannot see exit's status.
#include <cstdlib>

#include "forms/TExitHook.h"

namespace tolvane::detail {

namespace {
void (*gHandler)(int) = nullptr;

extern "C" void onExit() {
  gHandler(EXIT_FAILURE);
}
}  // namespace

void OnExit(void (*handler)(int status)) {
  gHandler = handler;
  std::atexit(&onExit);
}

}  // namespace tolvane::detail
