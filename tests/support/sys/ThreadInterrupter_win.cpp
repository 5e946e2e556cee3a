#include <pthread.h>
#include <windows.h>

#include "sys/ThreadInterrupter.h"

namespace testsupport {

struct ThreadInterrupter::State {};

ThreadInterrupter::ThreadInterrupter() = default;

ThreadInterrupter::~ThreadInterrupter() = default;

void ThreadInterrupter::interrupt(std::thread& thread) {
  // std::thread runs on winpthreads here: its native handle names a pthread_t.
  const auto handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
  if (SuspendThread(handle) != static_cast<DWORD>(-1)) ResumeThread(handle);
}

}  // namespace testsupport
