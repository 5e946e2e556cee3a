#include "trace/TraceFile.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string utf8Of(const std::wstring& wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                        nullptr, nullptr);
  return utf8;
}

// Windows' own error texts: MinGW's system_category reads them as C library errno values.
class TWin32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int code) const override {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n != 0 ? std::wstring(text, n) : std::wstring();
    if (text != nullptr) ::LocalFree(text);
    // One line, without the sentence's full stop, as the C library's texts read.
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                             wide.back() == L'.')) {
      wide.pop_back();
    }
    if (wide.empty()) return "Windows error " + std::to_string(code);
    return utf8Of(wide);
  }
};

std::error_code win32Error(DWORD code) {
  static const TWin32Category category;
  return {static_cast<int>(code), category};
}

std::error_code lastError() {
  return win32Error(::GetLastError());
}

// FILE as Windows names it. A name that is no UTF-8 has no UTF-16 form to open.
std::error_code toWide(const std::string& name, std::wstring& wide) {
  if (name.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return win32Error(ERROR_FILENAME_EXCED_RANGE);
  }
  const int n = static_cast<int>(name.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), n, nullptr, 0);
  if (size <= 0) return n == 0 ? win32Error(ERROR_INVALID_NAME) : lastError();
  wide.assign(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), n, wide.data(), size);
  if (wide.find(L'\0') != std::wstring::npos) return win32Error(ERROR_INVALID_NAME);
  return {};
}

// The folder part of a path, with its separator ("" for a bare name, "C:" for "C:name").
std::wstring folderOf(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"\\/:");
  return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

// The path a handle's file has now, past links and junctions; empty when it has none.
std::wstring finalPath(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

class THandle {
 public:
  THandle() = default;
  explicit THandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  THandle& operator=(THandle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  bool Close() noexcept {
    const bool closed = h_ == nullptr || ::CloseHandle(h_) != 0;
    h_ = nullptr;
    return closed;
  }

 private:
  HANDLE h_ = nullptr;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

struct TraceFile::TState {
  std::wstring path;        // the file FILE names: FILE, or where its links lead
  std::wstring temp;        // the temporary file beside it; empty when there is none
  THandle out;              // what Write writes into: FILE in place, or the temporary file
  bool overlapped = false;  // out is a pipe written with overlapped I/O, so Cancel can end a wait
  bool anonymous = false;   // out is a file elsewhere that goes when closed; copied into FILE
  std::wstring waitedIn;    // that file's folder, kept for the report until the next Open
  bool inPlace = false;
  bool done = true;
  THandle cancel{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set by Cancel
  THandle wrote{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};   // an overlapped write's end

  void closeAll() noexcept {
    out.Close();
    if (!temp.empty()) ::DeleteFileW(temp.c_str());
    temp.clear();
    anonymous = false;
    done = true;
  }

  std::error_code openTemporary();
  std::error_code writeOverlapped(std::string_view& data);
  bool replaceable() const;
  std::error_code replace();
  std::error_code copyIntoFile();
};

std::error_code TraceFile::TState::openTemporary() {
  // A short name, so that a FILE name of the longest length still has one beside it.
  const std::wstring stem =
      folderOf(path) + L"tolvane-trace.tmp-" + std::to_wstring(::GetCurrentProcessId());
  DWORD error = ERROR_SUCCESS;
  for (int n = 0; n < 100; ++n) {
    temp = n == 0 ? stem : stem + L'-' + std::to_wstring(n);
    out = THandle(::CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out) return {};
    error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  temp.clear();
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return win32Error(error);
  // FILE can be written but no file can be made beside it (its folder is not ours to
  // write): the trace waits in the temporary folder and is copied into FILE at the end.
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH + 1, folder) == 0 ||
      ::GetTempFileNameW(folder, L"tlv", 0, name) == 0) {
    return win32Error(error);
  }
  out = THandle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!out) {
    ::DeleteFileW(name);
    return win32Error(error);
  }
  anonymous = true;
  waitedIn = folder;
  return {};
}

// Whether the temporary file can take FILE's place: FILE is gone, or a plain file with no
// other hard links that may be deleted now (ReplaceFileW keeps its owner and ACL). Asked
// first, as Wine's ReplaceFileW leaves a stray file behind when it is refused.
bool TraceFile::TState::replaceable() const {
  THandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | DELETE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(file.get()) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandle(file.get(), &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks == 1;
}

std::error_code TraceFile::TState::replace() {
  // Wine's ReplaceFileW drops FILE's attributes, Windows' keeps them: they are carried over.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (const DWORD attributes = ::GetFileAttributesW(path.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & kKept) != 0) {
    ::SetFileAttributesW(temp.c_str(), attributes & kKept);
  }
  if (::ReplaceFileW(path.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr) != 0) {
    return {};
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_FILE_NOT_FOUND) return win32Error(error);
  // No FILE (yet, or any more): the temporary file becomes it.
  return ::MoveFileExW(temp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
             ? std::error_code()
             : lastError();
}

std::error_code TraceFile::TState::copyIntoFile() {
  THandle from;
  if (anonymous) {
    from = std::move(out);
  } else {
    out.Close();
    from = THandle(::CreateFileW(temp.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!from) return lastError();
  }
  LARGE_INTEGER start{};
  if (::SetFilePointerEx(from.get(), start, nullptr, FILE_BEGIN) == 0) return lastError();
  THandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file || ::SetEndOfFile(file.get()) == 0) return lastError();
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(from.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) ==
        0) {
      return lastError();
    }
    if (n == 0) break;
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (::WriteFile(file.get(), buffer.data() + done, n - done, &w, nullptr) == 0) {
        return lastError();
      }
      done += w;
    }
  }
  if (::FlushFileBuffers(file.get()) == 0) return lastError();
  return file.Close() ? std::error_code() : lastError();
}

std::error_code TraceFile::TState::writeOverlapped(std::string_view& data) {
  OVERLAPPED o{};
  o.hEvent = wrote.get();
  ::ResetEvent(o.hEvent);
  const DWORD size =
      static_cast<DWORD>(std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max() / 2));
  DWORD n = 0;
  if (::WriteFile(out.get(), data.data(), size, &n, &o) == 0) {
    if (::GetLastError() != ERROR_IO_PENDING) return lastError();
    // The write that finished wins over a Cancel that came at the same time.
    const HANDLE events[] = {wrote.get(), cancel.get()};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(out.get(), &o);
    }
    if (::GetOverlappedResult(out.get(), &o, &n, TRUE) == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_OPERATION_ABORTED) {
        return std::make_error_code(std::errc::operation_canceled);
      }
      return win32Error(error);
    }
  }
  if (n == 0) return win32Error(ERROR_WRITE_FAULT);
  data.remove_prefix(n);
  return {};
}

TraceFile::TraceFile() : state_(std::make_unique<TState>()) {}

TraceFile::~TraceFile() {
  Discard();
}

std::error_code TraceFile::Open(const std::string& name) {
  TState& s = *state_;
  s.closeAll();
  s.inPlace = false;
  s.overlapped = false;
  s.waitedIn.clear();
  if (!s.cancel || !s.wrote) return win32Error(ERROR_NOT_ENOUGH_MEMORY);
  ::ResetEvent(s.cancel.get());
  if (const std::error_code error = toWide(name, s.path)) return error;
  // Opening FILE tells what it is. A pipe or a device is written in place; a pipe with
  // overlapped I/O, so that a write waiting for a slow reader can be cancelled.
  THandle file(::CreateFileW(s.path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr));
  const DWORD openError = file ? ERROR_SUCCESS : ::GetLastError();
  std::error_code error;
  if (!file && openError != ERROR_FILE_NOT_FOUND) {
    error = win32Error(openError);
  } else if (file && ::GetFileType(file.get()) == FILE_TYPE_PIPE) {
    s.inPlace = true;
    s.overlapped = true;
    s.out = std::move(file);
  } else if (file && ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    // A character device (NUL, a console): written as it is, each write at once.
    file.Close();
    s.inPlace = true;
    s.out = THandle(::CreateFileW(s.path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!s.out) error = lastError();
  } else {
    if (file) {
      // FILE exists and can be written; the temporary file goes beside where its links lead.
      if (std::wstring real = finalPath(file.get()); !real.empty()) s.path = std::move(real);
      file.Close();
    }
    error = s.openTemporary();
  }
  if (error) {
    s.closeAll();
    return error;
  }
  s.done = false;
  return {};
}

bool TraceFile::InPlace() const noexcept {
  return state_->inPlace;
}

std::string TraceFile::WaitedIn() const {
  return utf8Of(state_->waitedIn);
}

std::error_code TraceFile::Write(std::string_view data) {
  TState& s = *state_;
  while (!data.empty()) {
    if (s.overlapped) {
      if (const std::error_code error = s.writeOverlapped(data)) return error;
      continue;
    }
    const DWORD size = static_cast<DWORD>(
        std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD n = 0;
    if (::WriteFile(s.out.get(), data.data(), size, &n, nullptr) == 0) return lastError();
    if (n == 0) return win32Error(ERROR_WRITE_FAULT);
    data.remove_prefix(n);
  }
  return {};
}

void TraceFile::Cancel() noexcept {
  ::SetEvent(state_->cancel.get());
}

std::error_code TraceFile::Commit() {
  TState& s = *state_;
  if (s.done) return {};
  std::error_code error;
  if (s.inPlace) {
    // A pipe's flush would wait for its reader; closing hands over what was written.
    if (!s.out.Close()) error = lastError();
  } else if (::FlushFileBuffers(s.out.get()) == 0) {
    error = lastError();
  } else if (s.anonymous || !s.replaceable()) {
    error = s.copyIntoFile();
  } else {
    s.out.Close();
    if (!s.replace()) {
      s.temp.clear();
    } else {
      // Refused (FILE open elsewhere without sharing, a folder that forbids deleting):
      // FILE keeps its name, attributes and links, and gets the trace written into it.
      error = s.copyIntoFile();
    }
  }
  s.closeAll();
  return error;
}

void TraceFile::Discard() noexcept {
  if (state_) state_->closeAll();
}
