// The process's threads and memory, as Windows reports them.
#include <windows.h>
// After windows.h, which they need.
#include <malloc.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstddef>

#include "WindowProbe.h"

namespace windowprobe {

namespace {

// Not in MinGW's headers yet; in kernel32 since Windows 10 1607.
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetThreadDescriptionFn getThreadDescription() {
  const FARPROC found =
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  // FARPROC stands for any function; through the generic pointer type GCC takes the cast.
  return reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(found));
}

// Our std::threads carry no description; the system's and Wine's helper threads do.
bool unnamed(DWORD threadId) {
  static const GetThreadDescriptionFn describe = getThreadDescription();
  const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
  if (thread == nullptr) return false;  // it has ended since the listing
  PWSTR description = nullptr;
  const bool none = (describe == nullptr || SUCCEEDED(describe(thread, &description))) &&
                    (description == nullptr || description[0] == L'\0');
  if (description != nullptr) ::LocalFree(description);
  ::CloseHandle(thread);
  return none;
}

}  // namespace

int unnamedThreadCount() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self && unnamed(entry.th32ThreadID)) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

std::size_t residentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

std::size_t heapInUse() {
  // The C runtime's heap, which malloc and operator new take from.
  const HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  std::size_t used = 0;
  ::HeapLock(heap);
  PROCESS_HEAP_ENTRY entry{};
  while (::HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += entry.cbData;
  }
  ::HeapUnlock(heap);
  return used;
}

}  // namespace windowprobe
