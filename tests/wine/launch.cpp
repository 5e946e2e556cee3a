// launch.exe HOW PROGRAM [ARGS...]: starts PROGRAM the way a Windows user's shell does and
// reports on standard output (UTF-8, one tab-separated record a line) what the user sees.
//   box         no console and no standard handles, as from Explorer or a shortcut: every
//               message box of PROGRAM, as "box CAPTION TEXT", until PROGRAM ends; the
//               boxes are left for the caller to answer
//   console     a console of its own (output code page 437) that PROGRAM, a window
//               program, attaches to: after PROGRAM ends, the console's text, as
//               "console LINE"
//   ctrl-c      as console, and once PROGRAM's window shows ("window") and the caller
//   ctrl-break  sends a line, Ctrl+C to the console, or Ctrl+Break, as a user types it
// Last, always: "status N", PROGRAM's exit status.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

HANDLE gOut = nullptr;  // the caller's pipes, kept when the console changes
HANDLE gIn = nullptr;

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                        nullptr, nullptr);
  return result;
}

void record(const std::wstring& line) {
  std::wstring escaped;
  for (const wchar_t c : line) {
    if (c == L'\n') {
      escaped += L"\\n";
    } else if (c != L'\r') {
      escaped += c;
    }
  }
  const std::string bytes = utf8(escaped) + '\n';
  DWORD written = 0;
  ::WriteFile(gOut, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring text(HWND window) {
  std::wstring result(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  result.resize(static_cast<std::size_t>(
      ::GetWindowTextW(window, result.data(), static_cast<int>(result.size()))));
  return result;
}

struct TFind {
  DWORD pid;
  const wchar_t* className;  // or the caption, with className null
  const wchar_t* caption;
  std::vector<HWND> found;
};

BOOL CALLBACK collect(HWND window, LPARAM param) {
  auto* find = reinterpret_cast<TFind*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid != find->pid || !::IsWindowVisible(window)) return TRUE;
  wchar_t name[64] = {};
  ::GetClassNameW(window, name, 64);
  if (find->className != nullptr && std::wstring(name) != find->className) return TRUE;
  if (find->caption != nullptr && text(window) != find->caption) return TRUE;
  find->found.push_back(window);
  return TRUE;
}

std::vector<HWND> windowsOf(DWORD pid, const wchar_t* className, const wchar_t* caption) {
  TFind find{pid, className, caption, {}};
  ::EnumWindows(&collect, reinterpret_cast<LPARAM>(&find));
  return find.found;
}

BOOL WINAPI ignoreControl(DWORD) {
  return TRUE;
}

void consoleText() {
  const HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) {
    record(L"console\t(no screen buffer)");
    return;
  }
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(screen, line.data(), info.dwSize.X, COORD{0, y}, &read);
    line.resize(read);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    record(L"console\t" + line);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  gOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
  gIn = ::GetStdHandle(STD_INPUT_HANDLE);
  const std::wstring how = argc > 2 ? argv[1] : L"";
  const bool control = how == L"ctrl-c" || how == L"ctrl-break";
  if (how != L"box" && how != L"console" && !control) {
    std::fputs("usage: launch.exe box|console|ctrl-c|ctrl-break PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::wstring command;
  for (int i = 2; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (!command.empty()) command += L' ';
    // The arguments here have no quotes of their own.
    command +=
        arg.find_first_of(L" \t") != std::wstring::npos || arg.empty() ? L'"' + arg + L'"' : arg;
  }

  ::FreeConsole();
  if (how != L"box") {
    ::AllocConsole();
    ::SetConsoleOutputCP(437);
    ::SetConsoleCtrlHandler(&ignoreControl, TRUE);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // No standard handles: what a window program started from Explorer or a console gets.
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(argv[2], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    record(L"error\tCreateProcess failed: " + std::to_wstring(::GetLastError()));
    return 1;
  }
  std::vector<HWND> seen;
  bool sent = false;
  while (::WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
    if (how == L"box") {
      for (const HWND box : windowsOf(process.dwProcessId, L"#32770", nullptr)) {
        bool known = false;
        for (const HWND s : seen) known = known || s == box;
        if (known) continue;
        seen.push_back(box);
        // A message box's text is its control 0xFFFF, on Windows and Wine.
        record(L"box\t" + text(box) + L'\t' + text(::GetDlgItem(box, 0xFFFF)));
      }
    } else if (control && !sent &&
               !windowsOf(process.dwProcessId, nullptr, L"FrmMain Tolvane").empty()) {
      sent = true;
      record(L"window");
      // The caller knows when the program is ready: its window drawn.
      char line = 0;
      DWORD read = 0;
      while (::ReadFile(gIn, &line, 1, &read, nullptr) && read == 1 && line != '\n') {
      }
      ::GenerateConsoleCtrlEvent(how == L"ctrl-c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0);
    }
  }
  if (how != L"box") consoleText();
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  record(L"status\t" + std::to_wstring(status));
  return 0;
}
