// glibc's on_exit, which passes exit's status on (atexit does not).
#include <stdlib.h>

#include "forms/TExitHook.h"

namespace tolvane::detail {

namespace {
void (*gHandler)(int) = nullptr;

void onExit(int status, void*) {
  gHandler(status);
}
}  // namespace

void OnExit(void (*handler)(int status)) {
  gHandler = handler;
  on_exit(&onExit, nullptr);
}

}  // namespace tolvane::detail
