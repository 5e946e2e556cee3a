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

// From ntdll; ThreadQuerySetWin32StartAddress, the address CreateThread was given.
using NtQueryInformationThreadFn = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int kThreadStartAddress = 9;

NtQueryInformationThreadFn ntQueryInformationThread() {
  const FARPROC found =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread");
  // FARPROC stands for any function; through the generic pointer type GCC takes the cast.
  return reinterpret_cast<NtQueryInformationThreadFn>(reinterpret_cast<void (*)()>(found));
}

// Our std::threads start in the C runtime (winpthreads creates them through
// _beginthreadex); the system's and Wine's helper threads start in ntdll or elsewhere.
bool ours(DWORD threadId) {
  static const NtQueryInformationThreadFn query = ntQueryInformationThread();
  static const HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
  const HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (thread == nullptr) return false;  // it has ended since the listing
  PVOID start = nullptr;
  const bool known =
      query != nullptr && query(thread, kThreadStartAddress, &start, sizeof start, nullptr) >= 0;
  ::CloseHandle(thread);
  HMODULE module = nullptr;
  return known &&
         ::GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             static_cast<LPCWSTR>(start), &module) &&
         module == crt;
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
    if (entry.th32OwnerProcessID == self && ours(entry.th32ThreadID)) ++count;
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
