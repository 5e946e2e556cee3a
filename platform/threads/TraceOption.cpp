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

int TraceArgument(int& argc, char** argv) {
  constexpr std::string_view kOption = "--trace";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    int taken = 0;
    std::string fileName;
    if (arg == kOption) {
      if (i + 1 >= argc) {
        std::fputs("tolvane: --trace needs a file name\n", stderr);
        return 2;
      }
      fileName = argv[i + 1];
      taken = 2;
    } else if (arg.substr(0, kOption.size() + 1) == "--trace=") {
      fileName = std::string(arg.substr(kOption.size() + 1));
      taken = 1;
    } else {
      continue;
    }
    if (fileName.empty()) {
      std::fputs("tolvane: --trace needs a file name\n", stderr);
      return 2;
    }
    for (int j = i; j + taken <= argc; ++j) argv[j] = argv[j + taken];  // argv[argc] is null
    argc -= taken;
    return TraceOption(fileName) ? 0 : 2;
  }
  return 0;
}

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
  errno = 0;
  const bool written = std::fwrite(json.data(), 1, json.size(), gFile.get()) == json.size() &&
                       std::fflush(gFile.get()) == 0;
  int error = errno;
  const bool closed = std::fclose(gFile.release()) == 0;
  if (error == 0) error = errno;
  if (!written || !closed) {
    report("cannot write the trace to " + gFileName, error != 0 ? error : EIO);
    return 1;
  }
  if (TTrace::Lost() != 0) {
    std::fprintf(stderr, "tolvane: --trace: %zu events did not fit and are missing from %s\n",
                 TTrace::Lost(), gFileName.c_str());
  }
  return 0;
}

}  // namespace tolvane
