#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

// What --trace writes into, and how the finished trace takes FILE's place: the part of
// the option that differs per system (sys/TraceFile_posix.cpp, sys/TraceFile_win.cpp). The
// recorder, the writer thread and the messages stay in TraceOption.cpp.
//
// Open once, then Write from one thread at a time, then Commit or Discard, neither while
// a Write runs. Cancel may come from any thread at any time. Errors are system errors:
// their message() is what the one-line report shows.
class TraceFile {
 public:
  TraceFile();
  // Discards, unless Commit or Discard has run.
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // name is FILE as the command line gave it, byte for byte (UTF-8 on Windows). What FILE
  // is decides, never its name: FILE that exists and is no regular file (a FIFO, a
  // terminal or other character device, a socket) is written in place and opened here (a
  // FIFO waits here for its reader, as any program's output would); otherwise the trace
  // goes into a temporary file beside the file FILE names (beside a link's target) and
  // FILE stays as it was until Commit. A socket that is one of the process's own
  // descriptors (/dev/stdout, a service's journal stream) is written through that
  // descriptor. Returns an error when FILE cannot be written: then nothing was created and
  // nothing is left open. Where the system has a signal for a file past the size limit,
  // it is ignored from here on, so that the limit is a write error (File too large).
  std::error_code Open(const std::string& name);

  // Whether Open chose to write FILE itself.
  bool InPlace() const noexcept;

  // Where the trace waits when that is neither FILE nor beside it (FILE's folder takes no
  // new file): the temporary folder, for a report that names the disk that is full; ""
  // when it waits beside FILE, in place or in memory.
  std::string WaitedIn() const;

  // Appends all of data. A write that has to wait (a pipe whose reader lags) waits until
  // the reader takes it or Cancel comes; a write cut short by Cancel returns
  // std::errc::operation_canceled. A write that need not wait is never cut short. A reader
  // that has gone is an error (a broken pipe), never the end of the program.
  std::error_code Write(std::string_view data);

  // Ends the current wait of Write and every later one. Any thread.
  void Cancel() noexcept;

  // Everything has been written: makes it FILE's content and closes. The temporary file
  // is flushed to disk, given FILE's mode (a new FILE the mode open gives under the
  // umask) and its owner, and renamed over FILE. Where that cannot be done (no temporary
  // file could be made, the rename is refused, FILE has other hard links or an owner the
  // process cannot give), the trace is copied into FILE in place instead. On an error FILE
  // is as it was, except after a copy in place that failed midway.
  std::error_code Commit();

  // What was written is not to be kept: closes, and removes the temporary file, leaving
  // FILE as it was. Safe to call more than once.
  void Discard() noexcept;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};
