// The trace file's Windows form (TraceFile_win.cpp) against the contract in TraceFile.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "WaitUntil.h"
#include "trace/TraceFile.h"

namespace {

// Exercises TraceFile on real files and named pipes. The file tests work inside a folder the
// fixture makes and removes, and check both the target's contents and the folder's listing, since
// a leftover temporary file would show only there. The pipe tests hold the reading end themselves,
// so they decide when a write can proceed. Paths are kept as UTF-8 and pass through the conversion
// below just before a Windows call.
std::wstring wide(const std::string& utf8) {
  // With an explicit length the count leaves out the terminator, so the result has exactly n
  // characters: "运行" is 6 bytes here and gives n = 2.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// A folder counts as existing too, and any failure to read the attributes counts as absent.
bool exists(const std::string& path) {
  return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Binary mode keeps line ends as they are on disk, so "\n" compares exactly. A file that cannot be
// opened reads as "".
std::string contents(const std::string& path) {
  std::ifstream in(wide(path).c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// a test opens it again.
void put(const std::string& path, const std::string& text) {
  std::ofstream(wide(path).c_str(), std::ios::binary) << text;
}

// Names every file in folder, "" when it holds none.
std::string listing(const std::string& folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileW(wide(folder + "\\*").c_str(), &found);
  std::string names;
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    // In a do-while, continue still evaluates the condition, so the search moves on past these two
    // entries.
    if (name == L"." || name == L"..") continue;
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), utf8.data(), n,
                          nullptr, nullptr);
    names += (names.empty() ? "" : " ") + utf8;
  } while (::FindNextFileW(find, &found) != 0);
  ::FindClose(find);
  return names;
}

// A fresh folder with a Chinese name for each test.
class TraceFileWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    // Length -1 makes Windows count the terminator as well: a 5-character path gives n = 6, and
    // the string is sized to 5, its own terminator taking the sixth place.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, temp, -1, nullptr, 0, nullptr, nullptr);
    std::string base(static_cast<std::size_t>(n - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, temp, -1, base.data(), n, nullptr, nullptr);
    // The temporary path already ends in a backslash. The process id and test name keep runs in
    // parallel out of each other's folders.
    folder_ = base + "跟踪-" + std::to_string(::GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_NE(::CreateDirectoryW(wide(folder_).c_str(), nullptr), 0) << folder_;
  }

  // RemoveDirectoryW removes only an empty folder, so the files go first, with their attributes
  // reset because a read-only file cannot be deleted. DeleteFileW simply fails on "." and "..".
  void TearDown() override {
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileW(wide(folder_ + "\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring file = wide(folder_) + L"\\" + found.cFileName;
        ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(file.c_str());
      } while (::FindNextFileW(find, &found) != 0);
      ::FindClose(find);
    }
    ::RemoveDirectoryW(wide(folder_).c_str());
  }

  std::string folder_;
};

TEST_F(TraceFileWinTest, ANewFileByItsChineseNameAppearsOnlyWhenCommitted) {
  const std::string name = folder_ + "\\运行 1.json";
  TraceFile file;
  // The calls return a std::error_code, which tests false on success.
  ASSERT_FALSE(file.Open(name));
  EXPECT_FALSE(file.InPlace());
  ASSERT_FALSE(file.Write("[{\"name\":\"测试\"}"));
  ASSERT_FALSE(file.Write("]\n"));
  EXPECT_FALSE(exists(name)) << "FILE appears before the trace is complete";
  ASSERT_FALSE(file.Commit());
  EXPECT_EQ(contents(name), "[{\"name\":\"测试\"}]\n");
  EXPECT_EQ(listing(folder_), "运行 1.json") << "the temporary file is left behind";
}

TEST_F(TraceFileWinTest, AnExistingFileIsReplacedWholeAndKeepsItsAttributes) {
  const std::string name = folder_ + "\\run.json";
  // Far longer than the new text, so a tail left over from the old contents would show in the
  // final comparison.
  put(name, std::string(10000, 'x'));
  ASSERT_NE(::SetFileAttributesW(wide(name).c_str(), FILE_ATTRIBUTE_HIDDEN), 0);
  TraceFile file;
  ASSERT_FALSE(file.Open(name));
  ASSERT_FALSE(file.Write("new"));
  EXPECT_EQ(contents(name), std::string(10000, 'x')) << "FILE changed before Commit";
  ASSERT_FALSE(file.Commit());
  EXPECT_EQ(contents(name), "new");
  EXPECT_NE(::GetFileAttributesW(wide(name).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(listing(folder_), "run.json");
}

// ReplaceFileW is refused while another program holds FILE open without letting it be
// deleted: the trace is copied into FILE instead.
TEST_F(TraceFileWinTest, AFileHeldOpenElsewhereGetsTheTraceInPlace) {
  const std::string name = folder_ + "\\held.json";
  put(name, "old old old");
  const HANDLE held =
      ::CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  TraceFile file;
  ASSERT_FALSE(file.Open(name));
  ASSERT_FALSE(file.Write("new"));
  // The result is checked only after the handle is closed: a failed ASSERT returns at once and
  // would leave the file held open, out of TearDown's reach.
  const std::error_code error = file.Commit();
  ::CloseHandle(held);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(contents(name), "new");
  EXPECT_EQ(listing(folder_), "held.json");
}

TEST_F(TraceFileWinTest, DiscardLeavesFileAsItWas) {
  const std::string kept = folder_ + "\\kept.json";
  const std::string none = folder_ + "\\none.json";
  put(kept, "old");
  for (const std::string& name : {kept, none}) {
    TraceFile file;
    ASSERT_FALSE(file.Open(name)) << name;
    ASSERT_FALSE(file.Write("partial"));
    file.Discard();
    // A second Discard must do no harm.
    file.Discard();
  }
  {
    TraceFile dropped;  // neither Commit nor Discard: the destructor discards
    ASSERT_FALSE(dropped.Open(none));
    ASSERT_FALSE(dropped.Write("partial"));
  }
  EXPECT_EQ(contents(kept), "old");
  EXPECT_EQ(listing(folder_), "kept.json");
}

// FILE that cannot be written is reported by Open, with Windows' own words, and leaves
// nothing behind.
TEST_F(TraceFileWinTest, OpenReportsWhatCannotBeWritten) {
  const struct {
    std::string name;
    const char* why;
  } cases[] = {
      {folder_ + "\\no such folder\\run.json", "a missing folder"},
      {folder_, "a folder"},
      {folder_ + "\\bad\xff\xfe.json", "a name that is no UTF-8"},
      {folder_ + "\\a\"b.json", "a character Windows forbids"},
  };
  for (const auto& c : cases) {
    TraceFile file;
    const std::error_code error = file.Open(c.name);
    EXPECT_TRUE(error) << c.why;
    EXPECT_FALSE(error.message().empty()) << c.why;
    // The C runtime's typical text for a number that is no errno value, as when a Windows code is
    // looked up in the wrong category.
    EXPECT_EQ(error.message().find("Unknown error"), std::string::npos) << error.message();
  }
  EXPECT_EQ(listing(folder_), "");
}

// The reading end of a pipe, limited to one instance under a name made from the process id, so two
// of these cannot be open at once in a process.
class TPipe {
 public:
  TPipe() {
    name_ = "\\\\.\\pipe\\tolvane-trace-test-" + std::to_string(::GetCurrentProcessId());
    // A small buffer, so that a write must wait for the reader.
    server_ = ::CreateNamedPipeW(wide(name_).c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  }
  ~TPipe() { Close(); }
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  bool Valid() const { return server_ != INVALID_HANDLE_VALUE; }
  const std::string& Name() const { return name_; }
  void Close() {
    if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
    server_ = INVALID_HANDLE_VALUE;
  }
  // Needs a writer already connected, or the first read fails and the result is empty. It returns
  // once the writer has closed its end and the buffered bytes are drained.
  std::string ReadAll() {
    std::string all;
    char buffer[1000];
    DWORD n = 0;
    while (::ReadFile(server_, buffer, sizeof buffer, &n, nullptr) != 0 && n > 0) {
      all.append(buffer, n);
    }
    return all;
  }

 private:
  std::string name_;
  HANDLE server_ = INVALID_HANDLE_VALUE;
};

TEST_F(TraceFileWinTest, APipeIsWrittenInPlaceAndItsReaderGetsEverything) {
  TPipe pipe;
  ASSERT_TRUE(pipe.Valid());
  TraceFile file;
  ASSERT_FALSE(file.Open(pipe.Name()));
  EXPECT_TRUE(file.InPlace());
  const std::string data(200000, 't');
  std::string read;
  // Must start before the write: 200000 bytes do not fit the 4096-byte buffer, so Write would wait
  // for a reader.
  std::thread reader([&] { read = pipe.ReadAll(); });
  EXPECT_FALSE(file.Write(data));
  // Has to come before the join, because the reader finishes only when the writing end is closed.
  EXPECT_FALSE(file.Commit());
  reader.join();
  EXPECT_EQ(read.size(), data.size());
}

TEST_F(TraceFileWinTest, CancelEndsAWriteThatWaitsForAReaderThatLags) {
  TPipe pipe;
  ASSERT_TRUE(pipe.Valid());
  TraceFile file;
  ASSERT_FALSE(file.Open(pipe.Name()));
  std::atomic<bool> writing{false};
  std::error_code error;
  std::thread writer([&] {
    // Set before the write begins, so Cancel may arrive ahead of it or during it. Both must end
    // the same way, as nothing reads the pipe and a megabyte cannot fit its buffer.
    writing.store(true);
    error = file.Write(std::string(1 << 20, 'w'));
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return writing.load(); }));
  file.Cancel();
  writer.join();
  EXPECT_EQ(error, std::errc::operation_canceled) << error.message();
  EXPECT_EQ(file.Write(std::string(1 << 20, 'w')), std::errc::operation_canceled)
      << "a later write that has to wait is cut short too";
  file.Discard();
}

TEST_F(TraceFileWinTest, AReaderThatHasGoneIsAnError) {
  TPipe pipe;
  ASSERT_TRUE(pipe.Valid());
  TraceFile file;
  ASSERT_FALSE(file.Open(pipe.Name()));
  pipe.Close();
  const std::error_code error = file.Write("lost");
  EXPECT_TRUE(error);
  // A lost reader must stay distinguishable from a cancelled write.
  EXPECT_NE(error, std::errc::operation_canceled) << error.message();
  file.Discard();
}

}  // namespace
