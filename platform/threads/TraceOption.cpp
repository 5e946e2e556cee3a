/*
 * Holds the trace file open from the start of recording to its end, while the events themselves
 * stay in TTrace. Nothing is written until TraceFinish, which fetches the whole JSON text after
 * recording has stopped.
 */
#include "threads/TraceOption.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "threads/TTrace.h"

namespace tolvane {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::unique_ptr<std::FILE, FileCloser> gFile;
std::string gFileName;

void report(const std::string& what, int error) {
  std::fprintf(stderr, "tolvane: --trace: %s: %s\n", what.c_str(), std::strerror(error));
}

}  // namespace

bool TraceOption(const std::string& fileName) {
  // Opened now, so an unwritable FILE is reported before the window opens.
  gFile.reset(std::fopen(fileName.c_str(), "w"));
  if (!gFile) {
    report("cannot write " + fileName, errno);
    return false;
  }
  gFileName = fileName;
  TTrace::NameThisThread("UI thread");
  TTrace::Start();
  return true;
}

int TraceFinish() {
  if (!gFile) return 0;
  TTrace::Stop();
  const std::string json = TTrace::Json();
  // Cleared so that a failure here is not reported with the error of some earlier call.
  errno = 0;
  const bool written = std::fwrite(json.data(), 1, json.size(), gFile.get()) == json.size() &&
                       std::fflush(gFile.get()) == 0;
  int error = errno;
  // Closing can still fail on buffered data, so its result counts too. release keeps the deleter
  // from closing the file a second time.
  const bool closed = std::fclose(gFile.release()) == 0;
  if (error == 0) error = errno;
  if (!written || !closed) {
    // EIO stands in when a call failed without setting errno.
    report("cannot write the trace to " + gFileName, error != 0 ? error : EIO);
    return 1;
  }
  // Lost events earn only a warning; the file is complete JSON and the status stays 0.
  if (TTrace::Lost() != 0) {
    std::fprintf(stderr, "tolvane: --trace: %zu events did not fit and are missing from %s\n",
                 TTrace::Lost(), gFileName.c_str());
  }
  return 0;
}

}  // namespace tolvane
