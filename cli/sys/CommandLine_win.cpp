// The start on Windows: the desktop is always there, and a window program has no console
// of its own.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "cli/sys/CommandLineSys.h"

namespace {

// Where a standard stream's text goes. Set once, before anything is printed.
enum class TSink {
  Console,     // a console: UTF-16, so that every name shows as typed
  Redirected,  // a file, a pipe, NUL, Wine's Linux descriptor: UTF-8
  Box,         // nothing: started from Explorer, a shortcut or `start` without a console
};

struct TOutput {
  TSink sink = TSink::Redirected;
  HANDLE console = nullptr;
};
TOutput gOut;
TOutput gErr;

std::mutex gBoxMutex;
std::wstring gBoxText;  // under gBoxMutex
bool gBoxError = false;

bool valid(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

TOutput outputFor(HANDLE handle) {
  if (!valid(handle)) return {TSink::Box, nullptr};
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return {TSink::Console, handle};
  return {TSink::Redirected, nullptr};
}

// One box for all of it: a usage error is one message however many lines it has.
void showBox() {
  std::wstring text;
  bool error = false;
  {
    std::lock_guard lock(gBoxMutex);
    text.swap(gBoxText);
    error = gBoxError;
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return;
  ::MessageBoxW(nullptr, text.c_str(), L"Tolvane",
                MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

// UTF-8 as the program's own strings are; text in the ANSI code page (a system message
// where the manifest's UTF-8 code page is not honoured, before Windows 10 1903) as such.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  UINT page = CP_UTF8;
  int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n == 0) {
    page = CP_ACP;
    n = ::MultiByteToWideChar(page, 0, text.data(), size, nullptr, 0);
  }
  std::wstring result(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(page, 0, text.data(), size, result.data(), n);
  return result;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), n, nullptr, nullptr);
  return result;
}

bool write(FILE* stream, const std::wstring& text) {
  const TOutput& out = stream == stdout ? gOut : gErr;
  errno = 0;
  switch (out.sink) {
    case TSink::Console: {
      // What others wrote to the stream through the C library comes first.
      std::fflush(stream);
      const wchar_t* at = text.data();
      for (std::size_t left = text.size(); left > 0;) {
        DWORD written = 0;
        const DWORD chunk = left < 16384 ? static_cast<DWORD>(left) : 16384;
        if (!::WriteConsoleW(out.console, at, chunk, &written, nullptr) || written == 0) {
          errno = EIO;
          return false;
        }
        at += written;
        left -= written;
      }
      return true;
    }
    case TSink::Redirected: {
      // In text mode: the C library ends each line with CR LF, as Windows' text files do.
      const std::string bytes = utf8(text);
      return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() &&
             std::fflush(stream) == 0;
    }
    case TSink::Box: {
      std::wstring lines;
      for (const wchar_t c : text) {
        if (c == L'\n') lines += L'\r';
        lines += c;
      }
      std::lock_guard lock(gBoxMutex);
      gBoxText += lines;
      if (stream != stdout) gBoxError = true;
      return true;
    }
  }
  return false;
}

}  // namespace

// A window program without a console has no standard handles, and Windows gives no file
// one of their places: AttachParentConsole gives them.
void OpenStandardStreams() {}

void AttachParentConsole() {
  const bool ownOut = valid(::GetStdHandle(STD_OUTPUT_HANDLE));
  const bool ownErr = valid(::GetStdHandle(STD_ERROR_HANDLE));
  // Attached, the program also gets the console's Ctrl+C, Ctrl+Break and close. Wine gives
  // a window program its parent's console at once, and then refuses to attach again.
  if (::AttachConsole(ATTACH_PARENT_PROCESS) || ::GetLastError() == ERROR_ACCESS_DENIED) {
    const HANDLE console =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (!ownOut) {
      std::freopen("CONOUT$", "w", stdout);
      ::SetStdHandle(STD_OUTPUT_HANDLE, console);
    }
    if (!ownErr) {
      std::freopen("CONOUT$", "w", stderr);
      ::SetStdHandle(STD_ERROR_HANDLE, console);
    }
  }
  gOut = outputFor(::GetStdHandle(STD_OUTPUT_HANDLE));
  gErr = outputFor(::GetStdHandle(STD_ERROR_HANDLE));
  if (gOut.sink == TSink::Box || gErr.sink == TSink::Box) std::atexit(&showBox);
}

bool PrintMessage(FILE* stream, std::string_view text) {
  return write(stream, wide(text));
}

bool PrintMessage(FILE* stream, const QString& text) {
  return write(stream, text.toStdWString());
}

QString NoDisplayMessage(const TOptions&) {
  return QStringLiteral("%1: cannot open the window system (Qt's platform plugin did not start)\n")
      .arg(QString::fromLatin1(kProgramName));
}

bool DisplayNamed(const TOptions&) {
  return true;
}

// Windows names are UTF-16, and Qt reads the command line whole; argv has them in the
// ANSI code page, which loses every character it cannot show. The trace file takes UTF-8.
std::string TraceFileName(const QStringList&, int, char**, const QString& file) {
  return file.toStdString();
}
